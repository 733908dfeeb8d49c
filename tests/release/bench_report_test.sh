#!/usr/bin/env bash
# A benchmark's BENCH lines become scripts/bench's JSON file, and two such
# files compare figure by figure. Runs log_bench small: its figures are not
# judged here, only what the script makes of them.
# Usage: bench_report_test.sh SOURCE_DIR WINE LOG_BENCH_EXE
set -euo pipefail
src=$1 wine=$2 exe=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$wine" "$exe" 400 1 2>&1 | tr -d '\r' > "$work/log_bench.out" || fail "log_bench failed: $(cat "$work/log_bench.out")"
python3 "$src/scripts/bench_report.py" collect --work "$work" --json "$work/run.json" --load "1 2 3" \
    --commit test --wine test log_bench > "$work/table.txt"

python3 - "$work/run.json" <<'PY' || fail "the JSON file: $(cat "$work/run.json")"
import json, os, sys
run = json.load(open(sys.argv[1]))
assert run["format"] == 1 and run["machine"]["cores"] == os.cpu_count(), run["machine"]
measures = [f["measure"] for f in run["figures"]]
assert measures == ["log, 1 thread", "log, 4 threads", "log, 16 threads", "log call at a disabled level"], measures
for f in run["figures"]:
    assert f["bench"] == "log_bench" and f["value"] > 0 and f["baseline"] > 0, f
    assert abs(f["ratio"] - f["value"] / f["baseline"]) < 1e-3 * f["ratio"], f
assert [f["better"] for f in run["figures"]] == ["higher"] * 3 + ["lower"]
PY
grep -q "log, 16 threads" "$work/table.txt" || fail "no table: $(cat "$work/table.txt")"

python3 "$src/scripts/bench_report.py" compare "$work/run.json" "$work/run.json" > "$work/compare.txt"
rows=$(grep -c "^log_bench .* +0%" "$work/compare.txt" || true)
[ "$rows" -eq 4 ] || fail "a run compared with itself: $(cat "$work/compare.txt")"
echo "bench report: 4 figures collected and compared"

#!/usr/bin/env bash
# The tests' resource counters beside programs starting on the same
# wineserver: a count that asks the server about every process crashed it
# when it met one that was just starting, ending every test on it.
# Usage: resource_count_test.sh WINE COUNT_LOOP_EXE
set -euo pipefail
wine_program=$1 exe=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$wine_program" "$exe" 10 > "$out" 2>&1 & counter=$!
# Bounded: one start after the other while the counter runs, 200 at most.
starts=0
while kill -0 "$counter" 2>/dev/null && [ $starts -lt 200 ]; do
    "$wine_program" cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 || true
    starts=$((starts + 1))
done
rc=0
wait "$counter" || rc=$?
cat "$out"
echo "$starts programs started meanwhile"
# A counter whose server died ends at its next request without its last line.
if [ $rc -ne 0 ] || ! grep -q '^counted [0-9]* times' "$out"; then
    echo "the counter did not finish (exit $rc): its wineserver probably died"
    exit 1
fi
[ $starts -ge 3 ] || { echo "only $starts programs started beside the counter: the test shows nothing"; exit 1; }

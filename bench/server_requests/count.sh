#!/usr/bin/env bash
# Counts the wineserver requests of one connect/accept/close cycle through
# the library and through raw blocking Winsock: runs server_requests.exe on a
# traced server (wineserver -d1) of a prefix of its own, and counts the
# replies between each pair of marker events. Every request has one reply.
# Usage: bench/server_requests/count.sh [--by-name]   (after scripts/build)
#   --by-name also lists the library cycle's requests by name.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
. "$ROOT/scripts/wine-env"
export WINEPREFIX="$BUILD_DIR/wineprefix-requests-$WINEARCH"
trace=$(mktemp)
server_pid=""
cleanup() {
    wine_server -k 2>/dev/null || true
    if [ -n "$server_pid" ]; then wait "$server_pid" 2>/dev/null || true; fi
    rm -f "$trace"
}
trap cleanup EXIT
if [ ! -f "$WINEPREFIX/.mvksapi-ready" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wine_server -w
    touch "$WINEPREFIX/.mvksapi-ready"
fi
wine_server -f -d1 2> "$trace" &
server_pid=$!
cd "$BUILD_DIR/bin"
# The program says how many cycles each run made.
cycles=$(wine server_requests.exe | awk '$1 == "cycles" { print $2 }')
[ -n "$cycles" ] || { echo "count.sh: server_requests.exe gave no cycle count" >&2; exit 1; }
count() {
    awk -v begin="mvks-requests-$1-begin" -v end="mvks-requests-$1-end" '
        index($0, begin) { on = 1; n = 0; next }
        index($0, end) { on = 0 }
        on && $0 ~ /^[0-9a-f]+: [a-z_]+\(\) = / { ++n }
        END { print n }
    ' "$trace"
}
library=$(count library)
raw=$(count raw)
if [ "${1:-}" = "--by-name" ]; then
    awk -v begin="mvks-requests-library-begin" -v end="mvks-requests-library-end" -v c="$cycles" '
        index($0, begin) { on = 1; next }
        index($0, end) { on = 0 }
        on && $0 ~ /^[0-9a-f]+: [a-z_]+\(\) = / { split($2, f, "("); ++n[f[1]] }
        END { for (k in n) printf "%8.2f %s\n", n[k] / c, k }
    ' "$trace" | sort -rn
fi
awk -v l="$library" -v r="$raw" -v c="$cycles" 'BEGIN {
    printf "wineserver requests a connect/accept/close cycle: library %.1f, raw Winsock %.1f (%d cycles each)\n", l / c, r / c, c
}'

#!/usr/bin/env bash
# scripts/test's check of its persistent wineserver: a run whose server ends
# midway fails with one line naming the time and the tests that were running;
# a run whose server lives says nothing. A real server on an empty prefix of
# its own, a stand-in ctest on PATH that ends it by SIGSEGV as Wine's own
# crash would.
# Usage: suite_server_check_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
export BUILD_DIR="$work/build" MVKSAPI_WINEARCH=win32
mkdir -p "$BUILD_DIR/wineprefix" "$work/bin"
touch "$BUILD_DIR/wineprefix/.mvksapi-ready"

# shellcheck source=scripts/wine-env
. "$src/scripts/wine-env"
# shellcheck source=scripts/suite-run
. "$src/scripts/suite-run"
cleanup() {
    wine_server_alive && wine_server_stop
    rm -rf "$work"
}
trap cleanup EXIT

# No Windows program runs here: wine itself is a stand-in that does nothing.
printf '#!/bin/sh\nexit 0\n' > "$work/bin/wine"
cat > "$work/bin/ctest" <<'CTEST'
#!/usr/bin/env bash
echo "    Start  1: first_test"
echo "    Start  2: second_test"
echo "1/2 Test  #1: first_test .......   Passed    0.01 sec"
if [ "${KILL_SERVER:-}" = 1 ]; then
    sleep 0.5   # first_test is over, not just ending
    pid=$(cat "$BUILD_DIR/wineserver-win32.pid")
    kill -SEGV "$pid"
    while [ -d "/proc/$pid" ] && [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ]; do sleep 0.05; done
    # The watcher notes the end within 0.2 s.
    sleep 0.5
fi
echo "2/2 Test  #2: second_test ......   Passed    0.60 sec"
CTEST
chmod +x "$work/bin/wine" "$work/bin/ctest"
export PATH="$work/bin:$PATH"

fail=0
rc=0
KILL_SERVER=0 suite_run > "$work/alive.out" 2>&1 || rc=$?
if [ $rc -ne 0 ] || grep -q '^suite:' "$work/alive.out"; then
    echo "FAIL: a run whose server lived (status $rc):"; cat "$work/alive.out"; fail=1
fi

rc=0
KILL_SERVER=1 suite_run > "$work/killed.out" 2>&1 || rc=$?
cat "$work/killed.out"
lines=$(grep -c '^suite: the win32 wineserver (pid [0-9]*) ended at [0-9:]* while these ran: second_test;' \
        "$work/killed.out" || true)
if [ $rc -eq 0 ]; then echo "FAIL: a run whose server died passed"; fail=1; fi
if [ "$lines" != 1 ]; then echo "FAIL: expected one line naming second_test as running, found $lines"; fail=1; fi
[ $fail -eq 0 ] && echo "server check: a lost server fails the run and is named once"
exit $fail

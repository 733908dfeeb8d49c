#!/usr/bin/env bash
# ksnc's progress line: shown on standard error when that is a terminal (a
# pseudo-terminal made by script(1)), never when it is a file, and not with
# --quiet. The transfer is paced to last about two and a half seconds, so
# the line appears (after one second) and is updated until the end.
# Usage: ksnc_progress_test.sh WINE KSNC_EXE
set -euo pipefail
wine_program=$1 ksnc=$2
# shellcheck source=tests/helpers/loopback.sh
. "$(dirname "$0")/../helpers/loopback.sh"
with_listener_cleanup
blocks=25 block=65536
total=$((blocks * block))

# What a terminal shows, without the console's escape sequences.
screen_text() { sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$1" | tr '\r' '\n'; }

# run NAME LISTENER_OPTIONS...: the listener on a terminal, the connector's
# standard error in a file.
run() {
    local name=$1 port
    shift
    port=$(free_port)
    script -qfec "$(printf '%q ' timeout 60 "$wine_program" "$ksnc" "$@" -l "$port") < /dev/null > $work/$name.out" \
        "$work/$name.tty" > /dev/null &
    listener=$!
    wait_listening "$port" || { echo "FAILED: $name: nothing listens on port $port"; exit 1; }
    python3 -c '
import sys, time, os
for i in range(int(sys.argv[1])):
    os.write(1, os.urandom(int(sys.argv[2])))
    time.sleep(0.1)' "$blocks" "$block" \
        | timeout 60 "$wine_program" "$ksnc" -q 127.0.0.1 "$port" > /dev/null 2> "$work/$name.connector.err"
    wait "$listener"
    listener=""
    [ "$(stat -c %s "$work/$name.out")" -eq "$total" ] || { echo "FAILED: $name: $(stat -c %s "$work/$name.out") of $total bytes arrived"; exit 1; }
    if grep -q 'ksnc: sent' "$work/$name.connector.err"; then
        echo "FAILED: $name: a progress line went to a file:"; cat "$work/$name.connector.err"; exit 1
    fi
}

run shown
lines=$(screen_text "$work/shown.tty" | grep -E '^ksnc: sent 0 B, received [0-9.]+ (B|KiB|MiB), [0-9.]+ (B|KiB|MiB)/s, 0:00:0[0-9]' || true)
if [ "$(echo "$lines" | grep -c .)" -lt 2 ]; then
    echo "FAILED: fewer than two progress updates on the terminal:"; screen_text "$work/shown.tty"; exit 1
fi
last=$(echo "$lines" | tail -n 1)
case "$last" in
    "ksnc: sent 0 B, received 1.6 MiB, "*) ;;
    *) echo "FAILED: the last progress line does not show all $total bytes: $last"; exit 1 ;;
esac
echo "ok: $(echo "$lines" | grep -c .) progress updates on a terminal, the last: $last"

run quiet --quiet
if grep -q 'ksnc: sent' <<< "$(screen_text "$work/quiet.tty")"; then
    echo "FAILED: --quiet still shows progress:"; screen_text "$work/quiet.tty"; exit 1
fi
echo "ok: --quiet shows none; a file never gets one"
echo "2 passed, 0 failed"

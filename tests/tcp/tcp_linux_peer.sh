#!/usr/bin/env bash
# Runs linux_peer_test.exe under Wine against Linux-side peers (python3):
# an echo server, a sender that closes, and a client of a library listener.
# Usage: tcp_linux_peer.sh WINE TEST_EXE PEER_SCRIPT
set -euo pipefail
wine_program=$1 exe=$2 peer=$3
# shellcheck source=tests/helpers/own_pids.sh
. "$(dirname "$0")/../helpers/own_pids.sh"
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill_if_ours "$p"; done
    rm -rf "$work"
}
trap cleanup EXIT

python3 "$peer" echo "$work/echo.port" & pids+=($!)
python3 "$peer" send-close "$work/send.port" 3000000 & pids+=($!)
# The library's listener takes a free port itself and writes it for the client.
python3 "$peer" client "$work/client.port" 2000000 > "$work/client.out" 2>&1 & client=$!
pids+=($client)

for _ in $(seq 1 100); do
    [ -f "$work/echo.port" ] && [ -f "$work/send.port" ] && break
    sleep 0.05
done
export MVKS_LINUX_ECHO_PORT=$(cat "$work/echo.port")
export MVKS_LINUX_SEND_PORT=$(cat "$work/send.port")
export MVKS_LINUX_SEND_SIZE=3000000
export MVKS_LINUX_CLIENT_PORT_FILE="$work/client.port"

rc=0
"$wine_program" "$exe" || rc=$?
if ! wait "$client"; then
    echo "Linux client failed:"; cat "$work/client.out"; rc=1
else
    cat "$work/client.out"
fi
exit $rc

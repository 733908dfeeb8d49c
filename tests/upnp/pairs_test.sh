#!/usr/bin/env bash
# Many KsForwardPortUPnP/KsRemoveForwardedPortUPnP pairs against Debian's
# miniupnpd in a test network of its own (see network.sh): every pair must
# reach the gateway, and the process must hold no more handles, threads or
# Winsock references afterwards than before. Exits 77 (skipped) where
# namespaces cannot be made.
# Usage: pairs_test.sh PROBE_EXE [PAIRS]
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/upnp/network.sh
. "$HERE/network.sh"
PROBE=$1
PAIRS=${2:-200}
PORT=40201
network_test_start
export WINEPREFIX="${MVKSAPI_BINARY_DIR:-$(dirname "$PROBE")/..}/wineprefix$([ "${MVKSAPI_WINEARCH:-win32}" = win64 ] && echo 64)-upnp-pairs"


if ! gateway_up; then echo "0 passed, 1 failed"; exit 1; fi
add_lan_host c1 "$CLIENT_ADDRESS" "$GATEWAY_ADDRESS"
wine_up c1

# A pair takes about 3.3 s here; a hang still ends before CTest's time-out.
PROBE_SECONDS=$((PAIRS * 5 + 60))
probe "$WORK/pairs" pairs "$PAIRS" $PORT
out="$WORK/pairs"
grep '^pairs ' "$out" | tr ' ' '\n' | sed -n 's/^\(.*\)=\(.*\)$/  \1: \2/p'
check "the warm-up pair succeeded" expect_eq warm 1 "$(field "$out" warm)"
check "every forward returned 1" expect_eq forwarded "$PAIRS" "$(field "$out" forwarded)"
check "every remove returned 1" expect_eq removed "$PAIRS" "$(field "$out" removed)"
check "no handle left behind" expect_eq handles "$(field "$out" handles_before)" "$(field "$out" handles_after)"
check "no thread left behind" expect_eq threads "$(field "$out" threads_before)" "$(field "$out" threads_after)"
check "no Winsock reference left behind" \
    expect_eq "Winsock references" "$(field "$out" winsock_before)" "$(field "$out" winsock_after)"
# A few bytes move once (runtime state); anything per call would be far more.
check "the C runtime heap holds no more than 1 KB more than before" \
    test $(( $(field "$out" heap_after) - $(field "$out" heap_before) )) -le 1024
# The warm-up pair counts too.
check "the gateway logged an add request for every forward" \
    expect_eq adds $((PAIRS + 1)) "$(grep -c "AddPortMapping: ext port $PORT to $CLIENT_ADDRESS:$PORT protocol TCP " "$GATEWAY_LOG")"
check "the gateway logged a delete request for every remove" \
    expect_eq deletes $((PAIRS + 1)) "$(grep -c "DeletePortMapping: external port: $PORT, protocol: TCP" "$GATEWAY_LOG")"
check "no mapping is left on the gateway" \
    expect_eq mappings "" "$(gateway_mappings c1 | grep "TCP $PORT->" || true)"

summary

#!/usr/bin/env bash
# KsForwardPortUPnP and KsRemoveForwardedPortUPnP against Debian's miniupnpd
# in a test network of namespaces (see network.sh), checked with upnpc and the
# gateway's own log. Exits 77 (skipped) where namespaces cannot be made.
# Usage: gateway_test.sh PROBE_EXE STALL_GATEWAY_PY
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/upnp/network.sh
. "$HERE/network.sh"
PROBE=$1
STALL=$2
network_test_start
export WINEPREFIX="${MVKSAPI_BINARY_DIR:-$(dirname "$PROBE")/..}/wineprefix$([ "${MVKSAPI_WINEARCH:-win32}" = win64 ] && echo 64)-upnp-gateway"

# One port per case, so the gateway's log tells the cases apart.
P_FORWARD=40101 P_LOW16=40102 P_ABSENT=40103 P_CONFLICT=40104 P_UDP=40105 P_NULLDESC=40106
P_ELSEWHERE=40107 P_STALL=40108 P_OTHERPORT=40109 P_MARKUP=40111

DISCOVERY_BLOCK=" desc: $ROOT_DESC_URL
 st: $DEVICE_TYPE

"

# How many times the probe printed exactly the chosen gateway's text.
discoveries() {
    python3 -c 'import sys; print(open(sys.argv[1]).read().count(sys.argv[2]))' "$1" "$DISCOVERY_BLOCK"
}
adds_logged() { grep -c "AddPortMapping: ext port $1 to $2:$1 protocol $3 " "$GATEWAY_LOG"; }
expect_mapping() {   # LINE-PATTERN: present in the gateway's listing
    local list; list=$(gateway_mappings c1)
    grep -aqE -- "$1" <<< "$list" && return 0
    show "no mapping like '$1' on the gateway; it lists:"; echo "$list" | sed 's/^/    /'; return 1
}
expect_no_mapping() {
    local list; list=$(gateway_mappings c1)
    grep -aqE -- "$1" <<< "$list" || return 0
    show "mapping like '$1' still on the gateway:"; echo "$list" | sed 's/^/    /'; return 1
}
expect_between() {   # NAME LOW HIGH VALUE
    [ -n "$4" ] && [ "$4" -ge "$2" ] && [ "$4" -le "$3" ] && return 0
    show "$1: want $2..$3, got '$4'"; return 1
}

if ! gateway_up; then echo "0 passed, 1 failed"; exit 1; fi
add_lan_host c1 "$CLIENT_ADDRESS" "$GATEWAY_ADDRESS"
add_lan_host c2 "$CLIENT2_ADDRESS" "$ROUTER_ADDRESS"
add_lan_host rt "$ROUTER_ADDRESS" ""

# --- A client whose default gateway (rt) is no UPnP device -----------------
wine_up c2
probe "$WORK/c2-adapter" adapter
log "c2 first adapter: $(head -n 1 "$WORK/c2-adapter")"
probe "$WORK/elsewhere-fwd" forward $P_ELSEWHERE "elsewhere"
probe "$WORK/elsewhere-rm" remove $P_ELSEWHERE
check "forward from a client whose gateway is not the UPnP device fails" \
    expect_eq result 0 "$(field "$WORK/elsewhere-fwd" result)"
check "remove from a client whose gateway is not the UPnP device fails" \
    expect_eq result 0 "$(field "$WORK/elsewhere-rm" result)"
check "no Winsock reference left when no gateway is found" \
    expect_eq "Winsock references after forward, remove" "0 0" \
    "$(field "$WORK/elsewhere-fwd" winsock) $(field "$WORK/elsewhere-rm" winsock)"
check "nothing printed when no gateway is chosen" \
    expect_eq "desc lines" 0 "$(grep -c 'desc:' "$WORK/elsewhere-fwd" "$WORK/elsewhere-rm" | awk -F: '{s+=$2} END {print s}')"
# miniupnpd heard the search and answered, but from the wrong address.
check "the gateway heard the second client's search" \
    grep -q "SSDP M-SEARCH from $CLIENT2_ADDRESS:33000 ST: $DEVICE_TYPE" "$GATEWAY_LOG"
check "the second client sent the gateway no request" \
    expect_eq "HTTP requests from $CLIENT2_ADDRESS" 0 "$(grep -c "HTTP REQUEST from \[::ffff:$CLIENT2_ADDRESS\]" "$GATEWAY_LOG")"

# --- rt answers discovery but never a control request ----------------------
STALL_LOG="$WORK/stall.log"
start_in_ns rt "$STALL_LOG" python3 "$STALL" "$ROUTER_ADDRESS" $GATEWAY_HTTP_PORT 300
if ! wait_for_line "$STALL_LOG" 10 '^ready'; then log "stall gateway did not start:"; cat "$STALL_LOG"; fi
# The full port, so the request shows only its low 16 bits go out.
probe "$WORK/stall-fwd" forward $((0x10000 + P_STALL)) "stall"
probe "$WORK/stall-rm" remove $P_STALL
log "stall gateway: forward took $(field "$WORK/stall-fwd" ms) ms, remove $(field "$WORK/stall-rm" ms) ms"
sed 's/^/  stall: /' "$STALL_LOG"
# miniupnpc waits 5 s for each answer: forward sends four requests (status
# and listing, status and add) after two 1 s discoveries, remove two after one.
check "forward against a silent gateway fails, leaving no Winsock reference" \
    expect_eq "result/winsock" "0/0" "$(field "$WORK/stall-fwd" result)/$(field "$WORK/stall-fwd" winsock)"
check "forward against a silent gateway returns within miniupnpc's time-outs" \
    expect_between "forward ms" 19500 30000 "$(field "$WORK/stall-fwd" ms)"
check "remove against a silent gateway returns 1 (the gateway was reached)" \
    expect_eq result 1 "$(field "$WORK/stall-rm" result)"
check "remove against a silent gateway returns within miniupnpc's time-outs" \
    expect_between "remove ms" 9500 18000 "$(field "$WORK/stall-rm" ms)"
check "each control request was sent and held until the client gave up" \
    expect_eq "requests held/closed" "6/6" \
    "$(grep -c "from $CLIENT2_ADDRESS held" "$STALL_LOG")/$(grep -c "from $CLIENT2_ADDRESS closed by client" "$STALL_LOG")"
check "the add request carries the port's low 16 bits, lease 0, no remote host" \
    grep -q "control AddPortMapping from $CLIENT2_ADDRESS held NewRemoteHost= NewExternalPort=$P_STALL NewProtocol=TCP NewInternalPort=$P_STALL NewInternalClient=$CLIENT2_ADDRESS NewEnabled=1 NewPortMappingDescription=stall NewLeaseDuration=0\$" "$STALL_LOG"
check "the delete request names the port, TCP and no remote host" \
    grep -q "control DeletePortMapping from $CLIENT2_ADDRESS held NewRemoteHost= NewExternalPort=$P_STALL NewProtocol=TCP\$" "$STALL_LOG"
wine_down

# --- The client of the UPnP gateway (the silent device answers too) --------
wine_up c1
probe "$WORK/c1-adapter" adapter
log "c1 adapters as Wine reports them:"; sed 's/^/  /' "$WORK/c1-adapter"
check "Wine's first adapter is the client's link with its default gateway" \
    expect_eq "first adapter" "address=$CLIENT_ADDRESS gateway=$GATEWAY_ADDRESS" \
    "$(head -n 1 "$WORK/c1-adapter" | grep -o 'address=[^ ]* ' | tr -d ' ') $(head -n 1 "$WORK/c1-adapter" | grep -o 'gateway=[^ ]*')"

# U+0141 and U+263A go out as their low bytes 0x41 'A' and 0x3A ':'.
probe "$WORK/fwd1" forward $P_FORWARD 'Kestrel \u0141\u263a'
check "forward maps the port to the client with the description cut to low bytes" \
    expect_mapping "TCP $P_FORWARD->$CLIENT_ADDRESS:$P_FORWARD 'Kestrel A:'"
check "forward returns 1" expect_eq result 1 "$(field "$WORK/fwd1" result)"
check "forward prints ' desc: URL\\n st: TYPE\\n\\n' once per discovery (list, add)" \
    expect_eq "discoveries printed" 2 "$(discoveries "$WORK/fwd1")"
check "the gateway logged one add request" expect_eq adds 1 "$(adds_logged $P_FORWARD "$CLIENT_ADDRESS" TCP)"

probe "$WORK/fwd2" forward $P_FORWARD 'Kestrel \u0141\u263a'
check "forwarding an existing mapping returns 1" expect_eq result 1 "$(field "$WORK/fwd2" result)"
check "forwarding an existing mapping sends no add request" \
    expect_eq adds 1 "$(adds_logged $P_FORWARD "$CLIENT_ADDRESS" TCP)"
check "forwarding an existing mapping discovers once" expect_eq "discoveries printed" 1 "$(discoveries "$WORK/fwd2")"

probe "$WORK/low1" forward $((0x10000 + P_LOW16)) "low16"
probe "$WORK/low2" forward $((0x7fff0000 + P_LOW16)) "low16"
check "a port above 16 bits maps its low 16 bits" \
    expect_mapping "TCP $P_LOW16->$CLIENT_ADDRESS:$P_LOW16 'low16'"
check "the low 16 bits find the existing mapping (one add for two forwards)" \
    expect_eq "results/adds" "1 1/1" \
    "$(field "$WORK/low1" result) $(field "$WORK/low2" result)/$(adds_logged $P_LOW16 "$CLIENT_ADDRESS" TCP)"
probe "$WORK/low-rm" remove $((0x10000 + P_LOW16))
check "remove of a port above 16 bits removes its low 16 bits" expect_no_mapping "TCP $P_LOW16->"

probe "$WORK/rm1" remove $P_FORWARD
check "remove returns 1" expect_eq result 1 "$(field "$WORK/rm1" result)"
check "remove makes the mapping disappear" expect_no_mapping "TCP $P_FORWARD->"

probe "$WORK/rm-absent" remove $P_ABSENT
check "removing a mapping that does not exist returns 1" expect_eq result 1 "$(field "$WORK/rm-absent" result)"
check "the delete request for the absent mapping reached the gateway" \
    grep -q "DeletePortMapping: external port: $P_ABSENT, protocol: TCP" "$GATEWAY_LOG"

# The second client maps the port to itself first (secure mode lets a client
# map only to its own address).
in_ns c2 timeout 30 upnpc -u "$ROOT_DESC_URL" -e other -a "$CLIENT2_ADDRESS" $P_CONFLICT $P_CONFLICT TCP >/dev/null 2>&1
probe "$WORK/conflict" forward $P_CONFLICT "conflict"
check "a port mapped to another client gets the gateway's refusal (0)" \
    expect_eq result 0 "$(field "$WORK/conflict" result)"
check "the add request for the conflicting port was sent" \
    expect_eq adds 1 "$(adds_logged $P_CONFLICT "$CLIENT_ADDRESS" TCP)"
check "a refused add leaves no Winsock reference" expect_eq winsock 0 "$(field "$WORK/conflict" winsock)"
check "the other client's mapping stays" expect_mapping "TCP $P_CONFLICT->$CLIENT2_ADDRESS:$P_CONFLICT 'other'"

# Our own UDP mapping of the port is no TCP mapping.
in_ns c1 timeout 30 upnpc -u "$ROOT_DESC_URL" -e udp -a "$CLIENT_ADDRESS" $P_UDP $P_UDP UDP >/dev/null 2>&1
probe "$WORK/udp" forward $P_UDP "tcp too"
check "a UDP mapping of the port does not count as forwarded: TCP is added" \
    expect_eq "result/adds" "1/1" "$(field "$WORK/udp" result)/$(adds_logged $P_UDP "$CLIENT_ADDRESS" TCP)"
check "both the UDP and the TCP mapping are on the gateway" \
    expect_mapping "TCP $P_UDP->$CLIENT_ADDRESS:$P_UDP 'tcp too'"

# Our own TCP mapping of the port to another internal port forwards nothing
# to the listener on the port (upnpc -a takes the internal port first).
in_ns c1 timeout 30 upnpc -u "$ROOT_DESC_URL" -e otherport -a "$CLIENT_ADDRESS" $((P_OTHERPORT + 1)) $P_OTHERPORT TCP \
    >/dev/null 2>&1
probe "$WORK/otherport" forward $P_OTHERPORT "own port"
check "a mapping of the port to another internal port does not count as forwarded: one add" \
    expect_eq "result/adds" "1/1" "$(field "$WORK/otherport" result)/$(adds_logged $P_OTHERPORT "$CLIENT_ADDRESS" TCP)"
check "the other internal port was mapped before" grep -q "redirecting port $P_OTHERPORT to $CLIENT_ADDRESS:$((P_OTHERPORT + 1)) " "$GATEWAY_LOG"
check "the port now goes to the client's same port" \
    expect_mapping "TCP $P_OTHERPORT->$CLIENT_ADDRESS:$P_OTHERPORT "

# U+013C and U+013E narrow to '<' and '>': in the request they are text.
probe "$WORK/markup" forward $P_MARKUP 'x\u013cNewInternalClient\u013e198.18.0.99\u0026'
check "a description whose units narrow to markup reaches the gateway as text" \
    expect_mapping "TCP $P_MARKUP->$CLIENT_ADDRESS:$P_MARKUP 'x&lt;NewInternalClient&gt;198.18.0.99&amp;'"
check "the request held one internal client, ours" \
    grep -q "AddPortMapping: ext port $P_MARKUP to $CLIENT_ADDRESS:$P_MARKUP protocol TCP for: x&lt;NewInternalClient&gt;198.18.0.99&amp; " "$GATEWAY_LOG"

probe "$WORK/nulldesc" forward $P_NULLDESC -null
check "a null description maps with an empty one" \
    expect_mapping "TCP $P_NULLDESC->$CLIENT_ADDRESS:$P_NULLDESC '' "

check "the client never contacted the device that is not its gateway" \
    expect_eq "requests from $CLIENT_ADDRESS to rt" 0 "$(grep -c -e "to $CLIENT_ADDRESS" -e "from $CLIENT_ADDRESS held" "$STALL_LOG")"
check "the device that is not its gateway did answer the client's searches" \
    grep -q "search from $CLIENT_ADDRESS:33000" "$STALL_LOG"

summary

# Sourced by the UPnP tests: a test network of its own in network namespaces.
#
#   gw   the UPnP gateway: Debian's miniupnpd on bridge br0 (198.18.77.1/24),
#        its WAN side a veth pair inside the same namespace (198.19.77.1/30),
#        nftables chains made here, the external address only declared
#   c1   the client: 198.18.77.2, default route via the gateway
#   c2   a second client: 198.18.77.3, default route via 198.18.77.4 (rt)
#   rt   198.18.77.4: a router that answers no UPnP request (the stall
#        gateway runs here when a test starts it)
#
# Nothing is linked to the machine's own namespace, so discovery multicast
# and every request stay inside. The Windows side runs in a client namespace
# with a Wine prefix and wineserver of its own started there: Wine creates
# sockets in the wineserver, so the server's namespace is the one that counts.
# shellcheck shell=bash
# shellcheck source=tests/helpers/own_pids.sh
. "$(dirname "${BASH_SOURCE[0]}")/../helpers/own_pids.sh"

GATEWAY_ADDRESS=198.18.77.1
CLIENT_ADDRESS=198.18.77.2
CLIENT2_ADDRESS=198.18.77.3
ROUTER_ADDRESS=198.18.77.4
# Never contacted: only reported to clients as the gateway's external
# address. miniupnpd refuses a reserved one, so it is outside 198.18.0.0/15;
# nothing here routes anywhere outside the namespaces.
EXTERNAL_ADDRESS=198.20.77.1
# Fixed inside the gateway's own namespace, where nothing else listens.
GATEWAY_HTTP_PORT=5000
ROOT_DESC_URL="http://$GATEWAY_ADDRESS:$GATEWAY_HTTP_PORT/rootDesc.xml"
DEVICE_TYPE=urn:schemas-upnp-org:device:InternetGatewayDevice:1

NS_TAG=mvku
NS_PREFIX="$NS_TAG-$$"
NAMESPACES=()
PIDS=()
WINE_NS=""

log() { printf '%s: %s\n' "$(basename "$0")" "$*"; }
ns() { echo "$NS_PREFIX-$1"; }
in_ns() { local n=$1; shift; ip netns exec "$(ns "$n")" "$@"; }

# Prints why the test cannot run here, or nothing when it can.
why_not_runnable() {
    [ "$(id -u)" -eq 0 ] || { echo "not root"; return; }
    local cmd
    for cmd in ip nft miniupnpd upnpc python3 wine wineserver timeout; do
        command -v "$cmd" >/dev/null 2>&1 || { echo "$cmd is not installed (scripts/bootstrap installs it)"; return; }
    done
    local probe="$NS_TAG-probe-$$"
    if ! ip netns add "$probe" 2>/dev/null; then echo "ip netns add fails here"; return; fi
    ip netns exec "$probe" true 2>/dev/null || echo "ip netns exec fails here"
    ip netns del "$probe" 2>/dev/null || true
}

# Namespaces left by a run that was killed before its trap ran: the test
# script whose pid is in their name is gone (a zombie has no command line).
# Their processes were started by that run.
remove_stale_networks() {
    local n pid
    for n in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$NS_TAG-[0-9]*-" || true); do
        pid=${n#"$NS_TAG"-}; pid=${pid%%-*}
        tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'tests/upnp/' && continue
        for pid in $(ip netns pids "$n" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
        ip netns del "$n" 2>/dev/null || true
    done
}

# start_in_ns NAME OUT COMMAND...: COMMAND in namespace NAME with its output
# in file OUT; its pid (ip netns exec execs it) goes to STARTED_PID.
start_in_ns() {
    local n=$1 out=$2; shift 2
    ip netns exec "$(ns "$n")" "$@" >"$out" 2>&1 </dev/null &
    STARTED_PID=$!
    PIDS+=("$STARTED_PID")
}

add_ns() {
    ip netns add "$(ns "$1")"
    NAMESPACES+=("$1")
    in_ns "$1" ip link set lo up
}

# A host on the gateway's bridge: veth lan-NAME in gw, eth0 in NAME.
add_lan_host() {
    local name=$1 address=$2 via=$3
    add_ns "$name"
    ip -n "$(ns gw)" link add "lan-$name" type veth peer name eth0 netns "$(ns "$name")"
    ip -n "$(ns gw)" link set "lan-$name" master br0 up
    in_ns "$name" ip addr add "$address/24" dev eth0
    in_ns "$name" ip link set eth0 up
    [ -n "$via" ] && in_ns "$name" ip route add default via "$via"
    return 0
}

gateway_namespace_up() {
    add_ns gw
    in_ns gw ip link add br0 type bridge
    # No IGMP querier here: let every multicast frame through.
    in_ns gw ip link set br0 type bridge mcast_snooping 0
    in_ns gw ip addr add "$GATEWAY_ADDRESS/24" dev br0
    in_ns gw ip link set br0 up
    # miniupnpd reports the WAN connected only while its interface has an address.
    in_ns gw ip link add wan0 type veth peer name wan1
    in_ns gw ip addr add 198.19.77.1/30 dev wan0
    in_ns gw ip addr add 198.19.77.2/30 dev wan1
    in_ns gw ip link set wan0 up
    in_ns gw ip link set wan1 up
}

# The chains miniupnpd fills, under its default names.
nft_tables_up() {
    in_ns gw nft -f - <<'EOF'
table inet filter {
    chain miniupnpd {
    }
    chain prerouting_miniupnpd {
    }
    chain postrouting_miniupnpd {
    }
    chain forward {
        type filter hook forward priority 0; policy accept;
        jump miniupnpd
    }
    chain prerouting {
        type nat hook prerouting priority -100; policy accept;
        jump prerouting_miniupnpd
    }
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        jump postrouting_miniupnpd
    }
}
EOF
}

# Waits up to $2 seconds for file $1 to hold a line matching $3.
wait_for_line() {
    local file=$1 seconds=$2 pattern=$3 i
    for i in $(seq 1 $((seconds * 20))); do
        grep -q -- "$pattern" "$file" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

# miniupnpd in the foreground (-d) so its pid is ours and its log, on
# standard error, is the gateway's record of every request.
gateway_up() {
    gateway_namespace_up
    nft_tables_up
    cat > "$WORK/miniupnpd.conf" <<EOF
ext_ifname=wan0
listening_ip=br0
ext_ip=$EXTERNAL_ADDRESS
http_port=$GATEWAY_HTTP_PORT
enable_natpmp=no
secure_mode=yes
system_uptime=yes
uuid=6d766b73-7570-6e70-7465-737467617465
allow 1024-65535 198.18.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
    GATEWAY_LOG="$WORK/miniupnpd.log"
    start_in_ns gw "$GATEWAY_LOG" miniupnpd -d -f "$WORK/miniupnpd.conf" -P "$WORK/miniupnpd.pid"
    if ! wait_for_line "$GATEWAY_LOG" 10 "HTTP listening on port $GATEWAY_HTTP_PORT"; then
        log "miniupnpd did not start:"; cat "$GATEWAY_LOG"; return 1
    fi
}

# The Windows side: a prefix for this test in the build folder, made once,
# and a wineserver started inside namespace $1.
wine_up() {
    local where=$1
    export WINEARCH="${MVKSAPI_WINEARCH:-win32}" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    "${WINESERVER:-wineserver}" -k >/dev/null 2>&1 || true   # one left by an earlier run of this test
    if [ ! -f "$WINEPREFIX/.mvksapi-ready" ]; then
        mkdir -p "$WINEPREFIX"
        in_ns "$where" timeout 120 wineboot -i >/dev/null 2>&1 || true
        in_ns "$where" timeout 60 "${WINESERVER:-wineserver}" -w || true
        touch "$WINEPREFIX/.mvksapi-ready"
    fi
    start_in_ns "$where" /dev/null "${WINESERVER:-wineserver}" -f -p
    WINESERVER_PID=$STARTED_PID
    WINE_NS=$where
    # Wine's own services start with the first program; start them here so
    # they do not hold a probe's output open.
    in_ns "$where" timeout 60 wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 || true
}

wine_down() {
    [ -n "$WINE_NS" ] || return 0
    "${WINESERVER:-wineserver}" -k >/dev/null 2>&1 || true
    wait_pid_gone "$WINESERVER_PID" 10
    WINE_NS=""
}

# Waits up to $2 seconds for process $1 to end; ends it if it does not.
wait_pid_gone() {
    local pid=$1 seconds=$2 i
    for i in $(seq 1 $((seconds * 20))); do
        is_our_child "$pid" || return 0
        sleep 0.05
    done
    kill_if_ours "$pid" KILL
}

# Everything this run made, whatever state it failed in. A process still
# inside one of our namespaces would keep it alive after its name is gone,
# so whatever runs there (started by this run) is ended first.
network_down() {
    local pid n
    wine_down
    for pid in "${PIDS[@]}"; do kill_if_ours "$pid"; done
    for pid in "${PIDS[@]}"; do wait_pid_gone "$pid" 5; done
    for n in "${NAMESPACES[@]}"; do
        for pid in $(ip netns pids "$(ns "$n")" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    done
    if printf '%s\n' "${NAMESPACES[@]}" | grep -qx gw; then
        in_ns gw nft delete table inet filter 2>/dev/null || true
    fi
    for n in "${NAMESPACES[@]}"; do ip netns del "$(ns "$n")" 2>/dev/null || true; done
    NAMESPACES=()
    rm -rf "$WORK"
}

# Runs the probe in namespace $WINE_NS, for at most PROBE_SECONDS; its output
# goes to file $1, with the carriage returns of the console's text mode taken out.
PROBE_SECONDS=180
probe() {
    local out=$1; shift
    in_ns "$WINE_NS" timeout "$PROBE_SECONDS" wine "$PROBE" "$@" 2>&1 </dev/null | tr -d '\r' >"$out" || true
}

# The gateway's TCP/UDP mappings as upnpc lists them from namespace $1.
gateway_mappings() {
    in_ns "$1" timeout 30 upnpc -u "$ROOT_DESC_URL" -l 2>/dev/null | grep -aE '^ *[0-9]+ (TCP|UDP) ' || true
}

# field FILE NAME: the value of NAME=... on the probe's result line.
field() { sed -n "s/.*[ ]$2=\([^ ]*\).*/\1/p" "$1" | tail -n 1; }
show() { echo "  $*"; }
expect_eq() {   # NAME WANT GOT
    [ "$2" = "$3" ] && return 0
    show "$1: want '$2', got '$3'"; return 1
}

PASSED=0
FAILED=0
# check NAME COMMAND...: one test case, with the reason printed on failure.
check() {
    local name=$1; shift
    if "$@"; then
        PASSED=$((PASSED + 1)); echo "ok - $name"
    else
        FAILED=$((FAILED + 1)); echo "FAIL - $name"
    fi
}

summary() {
    echo "$PASSED passed, $FAILED failed"
    [ "$FAILED" -eq 0 ]
}

# Common start of a test script: skip plainly, or make the work folder and
# the trap that takes everything down again.
network_test_start() {
    local why
    why=$(why_not_runnable)
    if [ -n "$why" ]; then
        echo "SKIPPED: the UPnP namespace test cannot run here: $why"
        exit 77
    fi
    remove_stale_networks
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/mvksapi-upnp.XXXXXX")
    trap network_down EXIT
    trap 'exit 130' INT TERM
}

#!/usr/bin/env bash
# The TLS key log read by Wireshark: with "SslKeyLogFile" set, an HTTP request
# sent through ksnc over TLS 1.3, and over TLS 1.2 (a client that presents a
# certificate stops there), is captured on loopback by tcpdump and shown in the
# clear by tshark with the key file; the process log says once where the keys
# go. Without the value no key file appears and the capture stays opaque.
# Usage: tls_keylog.sh WINE KSNC_EXE CERT_DIR
set -euo pipefail
wine_program=$1 ksnc=$2 certs=$3
# shellcheck source=tests/helpers/loopback.sh
. "$(dirname "$0")/../helpers/loopback.sh"
with_listener_cleanup
key='HKLM\Software\Morvane\Kestrel 3'
log_dir="$WINEPREFIX/drive_c/ProgramData/Morvane/Kestrel 3"
capture=""
reg_off() { "$wine_program" reg delete "$key" /v SslKeyLogFile /f >/dev/null 2>&1 || true; }
cleanup() {
    reg_off
    if [ -n "$listener" ]; then kill_if_ours "$listener"; fi
    if [ -n "$capture" ]; then kill_if_ours "$capture"; fi
    [ -n "${KEEP_WORK:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
w() { winepath -w "$1" 2>/dev/null; }
server=(--cert "$(w "$certs/server.pem")" --key "$(w "$certs/server.key")")
client_mutual=(--cert "$(w "$certs/client.pem")" --key "$(w "$certs/client.key")" --mutual)

# One TLS transfer of an HTTP request on a fresh port, captured: NAME VERSION CLIENT_OPTIONS...
transfer() {
    local name=$1 version=$2
    shift 2
    local port
    port=$(free_port)
    printf 'GET /%s HTTP/1.1\r\nHost: keylog.test\r\n\r\n' "$name" > "$work/$name.request"
    # Bounded in time, only the test's port.
    timeout 60 tcpdump -i lo --immediate-mode -U -w "$work/$name.pcap" "tcp port $port" 2> "$work/$name.tcpdump" &
    capture=$!
    for _ in $(seq 1 200); do
        grep -q 'listening on' "$work/$name.tcpdump" && break
        sleep 0.05
    done
    grep -q 'listening on' "$work/$name.tcpdump" || fail "tcpdump does not capture: $(cat "$work/$name.tcpdump")"
    local listener_opts=("${server[@]}")
    [ "$version" = TLSv1.2 ] && listener_opts+=(--ca "$(w "$certs/ca.pem")" --mutual)
    timeout 60 "$wine_program" "$ksnc" "${listener_opts[@]}" -l "$port" < /dev/null > "$work/$name.got" \
        2> "$work/$name.listener" &
    listener=$!
    wait_listening "$port" || fail "the listener does not listen"
    timeout 60 "$wine_program" "$ksnc" -q -v --tls "$@" 127.0.0.1 "$port" < "$work/$name.request" > /dev/null \
        2> "$work/$name.connector" || fail "connector: $(cat "$work/$name.connector")"
    wait "$listener" || fail "listener: $(cat "$work/$name.listener")"
    listener=""
    cmp -s "$work/$name.got" "$work/$name.request" || fail "$name: the listener got other bytes"
    grep -q "ksnc: TLS $version," "$work/$name.connector" || fail "$name: not $version: $(cat "$work/$name.connector")"
    # Both FINs written out before the capture ends.
    for _ in $(seq 1 100); do
        [ "$(tshark -r "$work/$name.pcap" -Y 'tcp.flags.fin==1' 2>/dev/null | wc -l)" -ge 2 ] && break
        sleep 0.1
    done
    kill_if_ours "$capture" INT
    wait "$capture" || true
    capture=""
    tshark_port=$port
}

# What tshark shows as HTTP in a capture, with the key file or without: NAME [KEYFILE]
http_lines() {
    local name=$1 keys=${2:-}
    local opts=(-d "tcp.port==$tshark_port,tls" -d "tls.port==$tshark_port,http")
    [ -n "$keys" ] && opts+=(-o "tls.keylog_file:$keys")
    tshark -r "$work/$name.pcap" "${opts[@]}" -Y http -T fields -e http.request.method -e http.request.uri \
        2>/dev/null || true
}

keys="$work/keys.log"
touch "$work/start"
"$wine_program" reg add "$key" /v SslKeyLogFile /t REG_SZ /d "$(w "$keys")" /f >/dev/null
for v in 1.3 1.2; do
    name="tls$v"
    before=$( [ -f "$keys" ] && wc -l < "$keys" || echo 0)
    if [ "$v" = 1.2 ]; then
        transfer "$name" TLSv1.2 --ca "$(w "$certs/ca.pem")" "${client_mutual[@]}"
    else
        transfer "$name" TLSv1.3
    fi
    [ -f "$keys" ] || fail "no key file after a TLS $v transfer"
    after=$(wc -l < "$keys")
    [ "$after" -gt "$before" ] || fail "TLS $v added no keys"
    shown=$(http_lines "$name" "$keys")
    grep -qP "^GET\t/$name$" <<< "$shown" || fail "TLS $v: tshark does not show the request with the keys: '$shown'"
    [ -z "$(http_lines "$name")" ] || fail "TLS $v: the request shows without the keys"
    echo "TLS $v: the request in the clear with $((after - before)) key lines"
done
# The key lines are NSS key log lines, nothing else.
bad=$(grep -cvE '^(CLIENT_RANDOM|CLIENT_HANDSHAKE_TRAFFIC_SECRET|SERVER_HANDSHAKE_TRAFFIC_SECRET|CLIENT_TRAFFIC_SECRET_0|SERVER_TRAFFIC_SECRET_0|EXPORTER_SECRET) [0-9a-f]{64} [0-9a-f]+$' "$keys" || true)
[ "$bad" = 0 ] || fail "$bad lines of the key file are not NSS key log lines"
# Each of the four processes said once, at level 0, where the keys go.
said=0
while IFS= read -r f; do
    n=$(iconv -f UTF-16LE -t UTF-8 "$f" 2>/dev/null | grep -F '[ERROR]' \
        | grep -cF "CSslLayer::KeyLog: the secrets of every TLS session are written to $(w "$keys")" || true)
    [ "$n" -le 1 ] || fail "$f says it $n times"
    said=$((said + n))
done < <(find "$log_dir" -name 'ksnc-mvksapi-*.txt' -newer "$work/start")
[ "$said" = 4 ] || fail "$said of the 4 process logs say where the keys go"

# Without the value: no key file, no request in the clear.
reg_off
rm -f "$keys"
transfer plain TLSv1.3
[ ! -e "$keys" ] || fail "a key file without the value"
echo "without the value: no key file"
echo "the key log decrypts TLS 1.3 and TLS 1.2 captures"

#!/usr/bin/env bash
# ksnc, the host tool, end to end: a listener and a connector on loopback
# move 2 MiB through the library; the bytes written out must be the input.
# With a certificate folder, the same runs over TLS with mutual authentication.
# Usage: tcp_ksnc.sh WINE KSNC_EXE [CERT_DIR]
set -euo pipefail
wine_program=$1 ksnc=$2 certs=${3:-}
listener_opts=() connector_opts=()
if [ -n "$certs" ]; then
    w() { winepath -w "$certs/$1" 2>/dev/null; }
    listener_opts=(--cert "$(w server.pem)" --key "$(w server.key)" --ca "$(w ca.pem)" --mutual -v)
    connector_opts=(--cert "$(w client.pem)" --key "$(w client.key)" --ca "$(w ca.pem)" --mutual)
fi
# shellcheck source=tests/helpers/loopback.sh
. "$(dirname "$0")/../helpers/loopback.sh"
with_listener_cleanup
head -c 2M /dev/urandom > "$work/in"
port=$(free_port)
timeout 60 "$wine_program" "$ksnc" -s "${listener_opts[@]}" -l "$port" < /dev/null > "$work/out" 2> "$work/listener.log" &
listener=$!
wait_listening "$port" || true  # a listener that failed shows in its log below
timeout 60 "$wine_program" "$ksnc" -s -q -v "${connector_opts[@]}" 127.0.0.1 "$port" < "$work/in" > /dev/null 2> "$work/connector.log"
wait "$listener"
listener=""
cat "$work/connector.log" "$work/listener.log"
want=$(sha256sum < "$work/in" | cut -d' ' -f1)
grep -q "CONNECTED (1)" "$work/connector.log"
grep -q "sent 2097152 bytes sha256 $want" "$work/connector.log"
grep -q "received 2097152 bytes sha256 $want" "$work/listener.log"
[ "$(sha256sum < "$work/out" | cut -d' ' -f1)" = "$want" ]
if [ -n "$certs" ]; then
    grep -q "ksnc: TLS TLSv1" "$work/connector.log"
    grep -q "ksnc: peer certificate name" "$work/listener.log"
    echo "ksnc moved 2 MiB intact over TLS"
else
    echo "ksnc moved 2 MiB intact"
fi

#!/usr/bin/env bash
# ksnc, the host tool, end to end: a listener and a connector on loopback
# move 2 MiB through the library; the bytes written out must be the input.
# Usage: tcp_ksnc.sh WINE KSNC_EXE
set -euo pipefail
wine_program=$1 ksnc=$2
work=$(mktemp -d)
listener=""
cleanup() {
    if [ -n "$listener" ]; then kill "$listener" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
head -c 2M /dev/urandom > "$work/in"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
timeout 60 "$wine_program" "$ksnc" -s -l "$port" < /dev/null > "$work/out" 2> "$work/listener.log" &
listener=$!
hex=$(printf '%04X' "$port")
for _ in $(seq 1 200); do
    awk -v p=":$hex" '$2 ~ p"$" && $4 == "0A" { f=1 } END { exit !f }' /proc/net/tcp && break
    sleep 0.05
done
timeout 60 "$wine_program" "$ksnc" -s -q -v 127.0.0.1 "$port" < "$work/in" > /dev/null 2> "$work/connector.log"
wait "$listener"
listener=""
cat "$work/connector.log" "$work/listener.log"
want=$(sha256sum < "$work/in" | cut -d' ' -f1)
grep -q "CONNECTED (1)" "$work/connector.log"
grep -q "sent 2097152 bytes sha256 $want" "$work/connector.log"
grep -q "received 2097152 bytes sha256 $want" "$work/listener.log"
[ "$(sha256sum < "$work/out" | cut -d' ' -f1)" = "$want" ]
echo "ksnc moved 2 MiB intact"

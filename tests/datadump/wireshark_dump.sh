#!/usr/bin/env bash
# A data dump read by Wireshark's own tools through ksdump: two ksnc hosts
# move data both ways (the connector an HTTP request with a random body, the
# listener random bytes) with "DumpNetworkData" on; ksdump turns the
# listener's dump into pcapng; capinfos reads it, tshark's stream follow gives
# back each side's bytes exactly (by hash) and shows the request as HTTP.
# Then the same dump cut short and damaged: ksdump names the line and still
# writes what came before it.
# Usage: wireshark_dump.sh WINE KSNC_EXE KSDUMP_EXE
set -euo pipefail
wine_program=$1 ksnc=$2 ksdump=$3
# shellcheck source=tests/helpers/loopback.sh
. "$(dirname "$0")/../helpers/loopback.sh"
with_listener_cleanup
key='HKLM\Software\Morvane\Kestrel 3'
dump_dir="$WINEPREFIX/drive_c/ProgramData/Morvane/Kestrel 3"
reg_off() { "$wine_program" reg delete "$key" /v DumpNetworkData /f >/dev/null 2>&1 || true; }
trap 'reg_off; if [ -n "$listener" ]; then kill_if_ours "$listener"; fi; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

body_bytes=300000
head -c 700001 /dev/urandom > "$work/from_listener"
{ printf 'POST /wire-upload HTTP/1.1\r\nHost: ksdump.test\r\nContent-Length: %d\r\n\r\n' $body_bytes
  head -c $body_bytes /dev/urandom; } > "$work/from_connector"
port=$(free_port)
mkfifo "$work/connector_in"

"$wine_program" reg add "$key" /v DumpNetworkData /t REG_DWORD /d 1 /f >/dev/null
timeout 60 "$wine_program" "$ksnc" -l "$port" < "$work/from_listener" > "$work/listener_got" 2> "$work/listener.log" &
listener=$!
wait_listening "$port" || fail "the listener does not listen"
timeout 60 "$wine_program" "$ksnc" -q 127.0.0.1 "$port" < "$work/connector_in" > "$work/connector_got" \
    2> "$work/connector.log" &
connector=$!
exec 3> "$work/connector_in"
cat "$work/from_connector" >&3
# The connector closes once its input ends: only after it has all the listener sent.
want=$(stat -c %s "$work/from_listener")
for _ in $(seq 1 600); do
    [ "$(stat -c %s "$work/connector_got")" -ge "$want" ] && break
    sleep 0.05
done
exec 3>&-
wait "$connector" || fail "connector: $(cat "$work/connector.log")"
wait "$listener" || fail "listener: $(cat "$work/listener.log")"
listener=""
reg_off
cmp -s "$work/connector_got" "$work/from_listener" || fail "the connector got other bytes"
cmp -s "$work/listener_got" "$work/from_connector" || fail "the listener got other bytes"

# The listener's dump: its local port is the listening one.
dump=$(ls -t "$dump_dir"/tcp_127000000001_$(printf %05d "$port")_127000000001_*-ksnc-*.txt | head -n 1)
[ -f "$dump" ] || fail "no dump of the listener"
cp "$dump" "$work/"
dump="$work/$(basename "$dump")"
rm -f "$dump_dir"/tcp_127000000001_*_127000000001_$(printf %05d "$port")-ksnc-*.txt \
      "$dump_dir"/tcp_127000000001_$(printf %05d "$port")_*-ksnc-*.txt
w() { winepath -w "$1" 2>/dev/null; }

"$wine_program" "$ksdump" "$(w "$dump")" -o "$(w "$work/out.pcapng")" 2> "$work/ksdump.log" \
    || fail "ksdump: $(cat "$work/ksdump.log")"
capinfos "$work/out.pcapng" > "$work/capinfos.txt" || fail "capinfos does not read it"
grep -q 'pcapng' "$work/capinfos.txt" || fail "capinfos: $(cat "$work/capinfos.txt")"

# Each node's bytes of the follow output (node 0 unindented, node 1 after a tab), hashed.
follow_hashes() {   # pcapng -> "node0port sha node1port sha"
    tshark 2>/dev/null -r "$1" -q -z follow,tcp,raw,0 > "$work/follow.txt"
    python3 - "$work/follow.txt" <<'EOF'
import hashlib, sys
nodes, data = {}, [bytearray(), bytearray()]
inside = False
for line in open(sys.argv[1]):
    line = line.rstrip('\n')
    if line.startswith('Node 0: ') or line.startswith('Node 1: '):
        nodes[int(line[5])] = line.rsplit(':', 1)[1]
        inside = True
        continue
    if line.startswith('====') or not inside or not line.strip():
        continue
    data[1 if line.startswith('\t') else 0] += bytes.fromhex(line.strip())
print(nodes.get(0, '?'), hashlib.sha256(data[0]).hexdigest(), len(data[0]),
      nodes.get(1, '?'), hashlib.sha256(data[1]).hexdigest(), len(data[1]))
EOF
}
sha() { sha256sum < "$1" | cut -d' ' -f1; }
read -r p0 h0 n0 p1 h1 n1 <<< "$(follow_hashes "$work/out.pcapng")"
if [ "$p0" = "$port" ]; then
    hl=$h0 hc=$h1
else
    hl=$h1 hc=$h0
fi
[ "$hl" = "$(sha "$work/from_listener")" ] || fail "the listener's bytes differ in the capture ($p0 $n0 / $p1 $n1)"
[ "$hc" = "$(sha "$work/from_connector")" ] || fail "the connector's bytes differ in the capture ($p0 $n0 / $p1 $n1)"
echo "follow: both directions by hash ($n0 and $n1 bytes)"

# Wireshark takes the port for HTTP only when told.
tshark 2>/dev/null -r "$work/out.pcapng" -d "tcp.port==$port,http" -Y http.request -T fields -e http.request.method \
    -e http.request.uri -e http.host > "$work/http.txt"
grep -qP '^POST\t/wire-upload\tksdump.test$' "$work/http.txt" || fail "no HTTP request: $(cat "$work/http.txt")"
echo "http: $(head -n 1 "$work/http.txt")"
# Handshake, FIN pair, no complaints of the TCP analysis about the numbers.
tshark 2>/dev/null -r "$work/out.pcapng" -Y 'tcp.flags.syn==1' | wc -l | grep -qx 2 || fail "not one SYN and one SYN-ACK"
tshark 2>/dev/null -r "$work/out.pcapng" -Y 'tcp.flags.fin==1' | wc -l | grep -qx 2 || fail "not one FIN each way"
bad=$(tshark 2>/dev/null -r "$work/out.pcapng" -Y 'tcp.analysis.flags && !tcp.analysis.window_update' | wc -l)
[ "$bad" = 0 ] || fail "tshark's TCP analysis flags $bad packets"

# Cut inside an entry's hex lines: an error naming the last line, what came before written.
lines=$(python3 -c 'import sys; print(open(sys.argv[1],"rb").read().count(b"\n\x00"))' "$dump")
python3 - "$dump" "$work/cut.txt" <<'EOF'
import sys
data = open(sys.argv[1], 'rb').read()
# Somewhere in the middle, inside a hex line.
cut = data.rfind('\n'.encode('utf-16-le'), 0, len(data) // 2) + 2 + 40
open(sys.argv[2], 'wb').write(data[:cut])
EOF
cut_line=$(python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); print(d.count("\n".encode("utf-16-le")) + 1)' "$work/cut.txt")
rc=0
"$wine_program" "$ksdump" "$(w "$work/cut.txt")" -o "$(w "$work/cut.pcapng")" 2> "$work/cut.log" || rc=$?
[ "$rc" = 1 ] || fail "a cut dump gives exit code $rc: $(cat "$work/cut.log")"
grep -q "cut.txt:$cut_line: " "$work/cut.log" || fail "the cut is not named at line $cut_line: $(cat "$work/cut.log")"
read -r p0 h0 n0 p1 h1 n1 <<< "$(follow_hashes "$work/cut.pcapng")"
[ $((n0 + n1)) -gt 100000 ] || fail "what came before the cut is missing ($n0 + $n1 bytes)"
echo "cut at line $cut_line of $lines: $(grep -m1 "cut.txt:$cut_line:" "$work/cut.log"); $((n0 + n1)) bytes written"

# A hex line whose character column no longer matches its bytes.
python3 - "$dump" "$work/damaged.txt" "$work/damaged_line" <<'EOF'
import sys
lines = open(sys.argv[1], 'rb').read().decode('utf-16-le').split('\n')
n = len(lines) // 3
while not (lines[n].strip()[:2].isalnum() and lines[n].strip()[2:3] == ' '):
    n += 1
text = lines[n]
pos = len(text.rstrip('\r')) - 1   # the last byte's character
lines[n] = text[:pos] + ('#' if text[pos] != '#' else '$') + text[pos + 1:]
open(sys.argv[2], 'wb').write('\n'.join(lines).encode('utf-16-le'))
open(sys.argv[3], 'w').write(str(n + 1))
EOF
rc=0
"$wine_program" "$ksdump" "$(w "$work/damaged.txt")" -o "$(w "$work/damaged.pcapng")" 2> "$work/damaged.log" || rc=$?
[ "$rc" = 1 ] || fail "a damaged dump gives exit code $rc"
grep -q "damaged.txt:$(cat "$work/damaged_line"): a hex line whose characters differ" "$work/damaged.log" \
    || fail "the damaged line $(cat "$work/damaged_line") is not named: $(cat "$work/damaged.log")"
capinfos "$work/damaged.pcapng" > /dev/null || fail "the output of a damaged dump does not read"
echo "damaged line named: $(grep -m1 "damaged.txt:[0-9]*:" "$work/damaged.log")"

# Usage.
"$wine_program" "$ksdump" --help | grep -q '^usage: ksdump' || fail "ksdump --help"
"$wine_program" "$ksnc" --help | grep -q '^usage: ksnc' || fail "ksnc --help"
"$wine_program" "$ksnc" -h > /dev/null || fail "ksnc -h does not exit 0"
echo "ksdump made a capture tshark reads back exactly"

#!/usr/bin/env bash
# ksdump on dumps this test writes itself (its own writer of the dump format):
# a tunnel dump gets its points from 198.18.0.0/15 and its session GUID as the
# interface's comment; a TCP dump rotated into two files, given newest first,
# is one stream with the points of its file name, the lower port the server's,
# and packet times from the name's date, the header's offset and START TIME;
# an entry the dump put after its close still comes before the FIN pair; a
# dump of 65 MB takes no more memory than the small ones.
# Usage: ksdump_synthetic.sh WINE KSDUMP_EXE
set -euo pipefail
wine_program=$1 ksdump=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
w() { winepath -w "$1" 2>/dev/null; }
guid=6f1c2a9e-4b7d-4e21-9a3b-0c8d7e6f5a41

python3 - "$work" "$guid" <<'EOF'
import os, random, sys
work, guid = sys.argv[1], sys.argv[2]
rnd = random.Random(30)
pad = ' ' * 56

def entry(ns, text):
    el = '%d.%09d' % (ns // 10**9, ns % 10**9)
    return [pad, pad + '%-30s%s' % (el, text)]

def data_entry(ns, direction, data):
    out = entry(ns, '%s\t%d bytes' % ('WRITE' if direction == 0 else 'READ', len(data)))
    for i in range(0, len(data), 16):
        b = data[i:i + 16]
        hexpart = ''.join('%02X ' % x for x in b) + '   ' * (16 - len(b))
        out.append(pad + hexpart + '   ' + ''.join(chr(x) if 0x20 <= x <= 0x7E else '.' for x in b))
    return out

logger = ['', '2027.01.03 10:14:58.900 (+01:00) [99] [98] [SERVICE]: Build Jan 03 2027. Windows 7']
def save(name, lines):
    open(os.path.join(work, name), 'wb').write(('\r\n'.join(lines) + '\r\n').encode('utf-16-le'))

# A tunnel: session header, data both ways, a close, one more entry after it.
up, down, late = rnd.randbytes(5000), rnd.randbytes(3000), rnd.randbytes(100)
lines = logger + [pad + 'START TIME: 9:14:59.500', pad + 'CONNECTION HANDLE: 0X00800001',
                  pad + 'SESSION ID: 7', pad + 'SESSION PIPE NAME: ' + guid, pad + 'USER: tester',
                  pad + 'COMPUTER: WS1']
lines += data_entry(1250000000, 0, up) + data_entry(1500000000, 1, down)
lines += entry(2000000000, 'CONNECTION CLOSED') + data_entry(2100000000, 0, late)
save('ts_0b6c1f4e-1111-2222-3333-444455556666-ksnc-1-99_2027-01-03-101500.txt', lines)
open(os.path.join(work, 'tunnel_up'), 'wb').write(up + late)
open(os.path.join(work, 'tunnel_down'), 'wb').write(down)

# TCP, rotated in the middle of an entry: 10.1.2.3:80 (library) and 10.20.30.40:51000.
a, b = rnd.randbytes(40000), rnd.randbytes(20000)
body = data_entry(10**9, 1, b) + data_entry(2 * 10**9, 0, a) + entry(3 * 10**9, 'CONNECTION CLOSED')
head = [pad + 'START TIME: 9:14:59.500', pad + 'CONNECTION HANDLE: 0X01000003',
        pad + 'LOCAL POINT: 101023:80', pad + 'REMOTE POINT: 10203040:51000']
split = len(body) // 2
base = 'tcp_010001002003_00080_010020030040_51000-ksnc-1-99_2027-01-03-101500'
save(base + '(01).txt', logger + head + body[:split])
save(base + '.txt', logger + body[split:])
open(os.path.join(work, 'tcp_library'), 'wb').write(a)
open(os.path.join(work, 'tcp_far'), 'wb').write(b)
EOF

tunnel=$(ls "$work"/ts_*.txt)
current=$(ls "$work"/tcp_*-101500.txt)
rotated=$(ls "$work"/tcp_*"(01).txt")
"$wine_program" "$ksdump" "$(w "$tunnel")" "$(w "$current")" "$(w "$rotated")" -o "$(w "$work/out.pcapng")" \
    2> "$work/ksdump.log" || fail "ksdump: $(cat "$work/ksdump.log")"
grep -q '2 connection(s)' "$work/ksdump.log" || fail "not two connections: $(cat "$work/ksdump.log")"
! grep -q 'address digits' "$work/ksdump.log" || fail "the file name's points were not taken: $(cat "$work/ksdump.log")"

ts() { tshark -r "$work/out.pcapng" "$@" 2>/dev/null; }
sha() { sha256sum < "$1" | cut -d' ' -f1; }
# Bytes one source address sent in a stream, by hash.
sent() {   # stream src
    ts -Y "tcp.stream==$1 && ip.src==$2 && tcp.len>0" -T fields -e tcp.payload | tr -d ':\n' | xxd -r -p | sha256sum | cut -d' ' -f1
}

# The tunnel: stream 0 (its first packet comes first).
read -r src dst sport dport <<< "$(ts -Y 'tcp.stream==0 && tcp.flags.syn==1 && tcp.flags.ack==0' -T fields -e ip.src -e ip.dst -e tcp.srcport -e tcp.dstport)"
[[ "$src" == 198.18.* && "$dst" == 198.19.0.7 ]] || fail "tunnel points $src -> $dst"
[ "$(sent 0 "$src")" = "$(sha "$work/tunnel_up")" ] || fail "the tunnel's written bytes"
[ "$(sent 0 "$dst")" = "$(sha "$work/tunnel_down")" ] || fail "the tunnel's read bytes"
desc=$(ts -Y 'tcp.stream==0' -T fields -e frame.interface_description | sed -n 1p)
grep -q "tunnel of session $guid, session id 7, user tester, computer WS1" <<< "$desc" || fail "description: $desc"
# The data after the close entry comes before the FIN pair.
last_data=$(ts -Y "tcp.stream==0 && tcp.len>0" -T fields -e frame.number | tail -n 1)
first_fin=$(ts -Y "tcp.stream==0 && tcp.flags.fin==1" -T fields -e frame.number | sed -n 1p)
[ -n "$first_fin" ] && [ "$first_fin" -gt "$last_data" ] || fail "FIN $first_fin before data $last_data"
# The interface comment, from the file's own bytes: the session GUID.
python3 - "$work/out.pcapng" "$guid" <<'EOF' || fail "the tunnel's interface comment is not its session GUID"
import struct, sys
data, guid = open(sys.argv[1], 'rb').read(), sys.argv[2]
pos, comments = 0, []
while pos < len(data):
    kind, length = struct.unpack_from('<II', data, pos)
    if kind == 1:
        opt = pos + 16
        while opt < pos + length - 4:
            code, n = struct.unpack_from('<HH', data, opt)
            if code == 0:
                break
            if code == 1:
                comments.append(data[opt + 4:opt + 4 + n].decode())
            opt += 4 + (n + 3) // 4 * 4
    pos += length
sys.exit(0 if comments[:1] == [guid] else 1)
EOF

# TCP: stream 1, one stream from two files, the far side (higher port) connects.
read -r src dst sport dport <<< "$(ts -Y 'tcp.stream==1 && tcp.flags.syn==1 && tcp.flags.ack==0' -T fields -e ip.src -e ip.dst -e tcp.srcport -e tcp.dstport)"
[ "$src:$sport $dst:$dport" = "10.20.30.40:51000 10.1.2.3:80" ] || fail "TCP points $src:$sport -> $dst:$dport"
[ "$(sent 1 10.1.2.3)" = "$(sha "$work/tcp_library")" ] || fail "the library's bytes across the rotation"
[ "$(sent 1 10.20.30.40)" = "$(sha "$work/tcp_far")" ] || fail "the far side's bytes across the rotation"
[ "$(ts -Y 'tcp.stream==1 && tcp.flags.fin==1' | wc -l)" = 2 ] || fail "not one FIN each way"
[ "$(ts -Y 'tcp.stream==2' | wc -l)" = 0 ] || fail "a third stream"
# Times: 2027-01-03 10:15:00 local at +01:00 is 09:15:00 UTC, so START TIME
# 9:14:59.500 is 1798967699.5; the far side's entry 1 s later.
syn=$(ts -Y 'tcp.stream==1' -T fields -e frame.time_epoch | sed -n 1p)
first=$(ts -Y 'tcp.stream==1 && tcp.len>0' -T fields -e frame.time_epoch | sed -n 1p)
[[ "$syn" == 1798967699.500000000* ]] || fail "start time $syn"
[[ "$first" == 1798967700.500000000* ]] || fail "first entry's time $first"
bad=$(ts -Y 'tcp.analysis.flags && !tcp.analysis.window_update' | wc -l)
[ "$bad" = 0 ] || fail "tshark's TCP analysis flags $bad packets"
echo "tunnel and rotated TCP dumps read back as two streams with their points, times and bytes"

# Flat memory: a dump of 4 MiB (65 MB of text) takes no more than the small ones.
python3 - "$work" <<'EOF'
import os, random, sys
pad = ' ' * 56
data = random.Random(4).randbytes(4 << 20)
shown = [chr(x) if 0x20 <= x <= 0x7E else '.' for x in range(256)]
hexes = ['%02X ' % x for x in range(256)]
lines = ['', '2027.01.03 10:14:58.900 (+01:00) [99] [98] [SERVICE]: Build Jan 03 2027. Windows 7',
         pad + 'START TIME: 9:14:59.500', pad + 'CONNECTION HANDLE: 0X01000009',
         pad + 'LOCAL POINT: 127001:40000', pad + 'REMOTE POINT: 127001:5000', pad,
         pad + '%-30s%s' % ('0.500000000', 'WRITE\t%d bytes' % len(data))]
for i in range(0, len(data), 16):
    b = data[i:i + 16]
    lines.append(pad + ''.join(hexes[x] for x in b) + '   ' + ''.join(shown[x] for x in b))
name = 'tcp_127000000001_40000_127000000001_05000-ksnc-1-99_2027-01-03-101500.txt'
open(os.path.join(sys.argv[1], name), 'wb').write(('\r\n'.join(lines) + '\r\n').encode('utf-16-le'))
open(os.path.join(sys.argv[1], 'big_data'), 'wb').write(data)
EOF
big=$(ls "$work"/tcp_127000000001_40000_*.txt)
"$wine_program" "$ksdump" "$(w "$big")" -o "$(w "$work/big.pcapng")" 2> "$work/big.log" || fail "ksdump: $(cat "$work/big.log")"
peak() { sed -n 's/.*peak private memory \([0-9]*\) KiB.*/\1/p' "$1"; }
small_peak=$(peak "$work/ksdump.log") big_peak=$(peak "$work/big.log")
[ -n "$small_peak" ] && [ -n "$big_peak" ] || fail "no peak memory: $(cat "$work/ksdump.log" "$work/big.log")"
[ "$big_peak" -lt $((small_peak + 4096)) ] \
    || fail "peak memory $big_peak KiB for $(stat -c %s "$big") bytes of dump, $small_peak KiB for the small ones"
got=$(tshark -r "$work/big.pcapng" -Y 'tcp.srcport==40000 && tcp.len>0' -T fields -e tcp.payload 2>/dev/null \
    | tr -d ':\n' | xxd -r -p | sha256sum | cut -d' ' -f1)
[ "$got" = "$(sha "$work/big_data")" ] || fail "the big dump's bytes"
echo "a dump of $(stat -c %s "$big") bytes in $big_peak KiB at most (the small ones: $small_peak KiB)"

#!/usr/bin/env bash
# Makes the TLS test certificate set with the openssl command:
#   ca            root CA ("Kestrel Test Root CA")
#   other-ca      an unrelated root CA
#   inter         intermediate CA under ca
#   server        CN localhost, by ca            server-far  CN 127.0.0.2, by ca
#   server-nohost CN host.invalid, by ca         server-inter CN localhost, by inter
#   client        CN kclient, by ca              revoked     CN krevoked, by ca (listed in crl.pem)
#   stranger      CN kstrange, by other-ca
#   crl.pem       ca's list revoking "revoked"    crl-expired.pem  ca's list, next update in the past
#   crl-forged.pem  a list naming ca as issuer, signed by another key
#   crl-other.pem  other-ca's list only (none for ca)   crl-both.pem  crl.pem and crl-other.pem
#   server-inter-full.pem  server-inter followed by inter (certificate file = chain file)
#   server-enc.key  the server key under a pass phrase; garbage.txt, empty.pem: not PEM at all
# Names (all by ca, for serving):
#   server-sanonly   no commonName, DNS:localhost   server-ipsan  CN host.invalid, IP:127.0.0.1 only
#   server-sanother  CN localhost, DNS:host.invalid (the CN must not count)
#   server-nulcn     CN "localhost\0.host.invalid", no subjectAltName
#   server-twoaddr, server-other, server-wild, server-partwild: DNS:twoaddr.kestrel.test,
#       DNS:other.kestrel.test, DNS:*.kestrel.test, DNS:w*.kestrel.test (for tls_hosts.sh's hosts file)
# Strength (CN localhost, DNS:localhost, by ca): server-rsa512, server-rsa1024 (SHA-256),
#   server-sha1 (P-256 key, ECDSA with SHA-1); server-md5 (MD5 with RSA by ca-rsa, an RSA root);
#   client-rsa1024 (for clients)
# ca-b  another root CA under the same name file layout, for a CA file replaced by another authority's
# Usage: tls_make_certs.sh OUTDIR. Idempotent: a stamp holding this script's
# hash marks a complete set; a changed script makes a new one.
set -euo pipefail
out=${1:?usage: tls_make_certs.sh OUTDIR}
stamp="$out/.complete"
hash=$(sha256sum "$0" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$hash" ]; then
    exit 0
fi

work="$out.tmp.$$"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"
days=3650

newkey() {
    case "${KEY:-ec}" in
    ec) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null ;;
    rsa*) openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:${KEY#rsa}" -out "$1.key" 2>/dev/null ;;
    esac
}

# Self-signed CA: name, subject.
make_root() {
    newkey "$1"
    openssl req -x509 -new -key "$1.key" -out "$1.pem" -days $days -subj "$2" -sha256 \
        -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign
}

# Leaf or intermediate: name, subject, issuer, serial, extension lines.
make_cert() {
    local name=$1 subj=$2 issuer=$3 serial=$4 ext=$5
    newkey "$name"
    openssl req -new -key "$name.key" -out "$name.csr" -subj "$subj"
    printf '%b\n' "$ext" > "$name.ext"
    openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -set_serial "$serial" \
        -days $days "-${DIGEST:-sha256}" -extfile "$name.ext" -out "$name.pem" 2>/dev/null
    rm -f "$name.csr" "$name.ext"
}

server_ext='basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth'
client_ext='basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth'
ca_ext='basicConstraints=critical,CA:true,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign'

make_root ca "/O=Kestrel Tests/CN=Kestrel Test Root CA"
make_root other-ca "/O=Elsewhere/CN=Unrelated Test CA"
make_cert inter "/O=Kestrel Tests/CN=Kestrel Test Intermediate CA" ca 2001 "$ca_ext"
make_cert server "/O=Kestrel Tests/CN=localhost" ca 1001 "$server_ext\nsubjectAltName=DNS:localhost,IP:127.0.0.1"
make_cert server-far "/O=Kestrel Tests/CN=127.0.0.2" ca 1002 "$server_ext"
make_cert server-nohost "/O=Kestrel Tests/CN=host.invalid" ca 1003 "$server_ext"
make_cert server-inter "/O=Kestrel Tests/CN=localhost" inter 3001 "$server_ext\nsubjectAltName=DNS:localhost,IP:127.0.0.1"
make_cert client "/O=Kestrel Tests/CN=kclient" ca 1101 "$client_ext"
make_cert revoked "/O=Kestrel Tests/CN=krevoked" ca 1102 "$client_ext"
make_cert stranger "/O=Elsewhere/CN=kstrange" other-ca 4001 "$client_ext"
cat server-inter.pem inter.pem > server-inter-full.pem

make_root ca-b "/O=Kestrel Tests B/CN=Kestrel Test Root CA B"
make_cert server-sanonly "/O=Kestrel Tests" ca 1201 "$server_ext\nsubjectAltName=DNS:localhost"
make_cert server-ipsan "/O=Kestrel Tests/CN=host.invalid" ca 1202 "$server_ext\nsubjectAltName=IP:127.0.0.1"
make_cert server-sanother "/O=Kestrel Tests/CN=localhost" ca 1203 "$server_ext\nsubjectAltName=DNS:host.invalid"
make_cert server-twoaddr "/O=Kestrel Tests/CN=twoaddr.kestrel.test" ca 1204 "$server_ext\nsubjectAltName=DNS:twoaddr.kestrel.test"
make_cert server-other "/O=Kestrel Tests/CN=other.kestrel.test" ca 1205 "$server_ext\nsubjectAltName=DNS:other.kestrel.test"
make_cert server-wild "/O=Kestrel Tests/CN=wild" ca 1206 "$server_ext\nsubjectAltName=DNS:*.kestrel.test"
make_cert server-partwild "/O=Kestrel Tests/CN=partwild" ca 1207 "$server_ext\nsubjectAltName=DNS:w*.kestrel.test"
KEY=rsa512 make_cert server-rsa512 "/O=Kestrel Tests/CN=localhost" ca 1301 "$server_ext\nsubjectAltName=DNS:localhost"
KEY=rsa1024 make_cert server-rsa1024 "/O=Kestrel Tests/CN=localhost" ca 1302 "$server_ext\nsubjectAltName=DNS:localhost"
DIGEST=sha1 make_cert server-sha1 "/O=Kestrel Tests/CN=localhost" ca 1303 "$server_ext\nsubjectAltName=DNS:localhost"
KEY=rsa2048 make_root ca-rsa "/O=Kestrel Tests/CN=Kestrel Test RSA Root CA"
DIGEST=md5 make_cert server-md5 "/O=Kestrel Tests/CN=localhost" ca-rsa 1304 "$server_ext\nsubjectAltName=DNS:localhost"
KEY=rsa1024 make_cert client-rsa1024 "/O=Kestrel Tests/CN=kclient1024" ca 1305 "$client_ext"

# A commonName with a NUL inside cannot come from a request (its signature
# covers the name): the certificate is made with a stand-in byte, which is
# then replaced and the certificate signed again with ca's key.
make_cert server-nulcn "/O=Kestrel Tests/CN=localhost@.host.invalid" ca 1208 "$server_ext"
openssl x509 -in server-nulcn.pem -outform DER -out server-nulcn.der
python3 - server-nulcn.der ca.key <<'PY'
import subprocess, sys
def tlv(d, i):
    l = d[i + 1]; j = i + 2
    if l & 0x80:
        n = l & 0x7f; l = int.from_bytes(d[j:j + n], "big"); j += n
    return j, j + l  # content start, end
def enc(tag, body):
    n = len(body)
    if n < 0x80: return bytes([tag, n]) + body
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(b)]) + b + body
der, key = sys.argv[1:3]
d = open(der, "rb").read()
c, _ = tlv(d, 0)
_, tbs_end = tlv(d, c)
_, alg_end = tlv(d, tbs_end)
tbs = d[c:tbs_end].replace(b"localhost@", b"localhost\0", 1)
sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key], input=tbs, capture_output=True, check=True).stdout
open(der, "wb").write(enc(0x30, tbs + d[tbs_end:alg_end] + enc(0x03, b"\0" + sig)))
PY
openssl x509 -in server-nulcn.der -inform DER -out server-nulcn.pem
rm -f server-nulcn.der

# Revocation lists come from "openssl ca", which keeps its state in a folder.
ca_db() {
    local db=$1 cert=$2 key=$3
    mkdir -p "$db"
    : > "$db/index.txt"
    echo 1000 > "$db/crlnumber"
    cat > "$db/ca.cnf" <<CNF
[ ca ]
default_ca = test_ca
[ test_ca ]
database = $db/index.txt
crlnumber = $db/crlnumber
certificate = $cert
private_key = $key
default_md = sha256
default_crl_days = 30
CNF
}
ca_db db-ca "$PWD/ca.pem" "$PWD/ca.key"
openssl ca -config db-ca/ca.cnf -revoke revoked.pem -crl_reason keyCompromise 2>/dev/null
openssl ca -config db-ca/ca.cnf -gencrl -out crl.pem 2>/dev/null

ca_db db-expired "$PWD/ca.pem" "$PWD/ca.key"
openssl ca -config db-expired/ca.cnf -gencrl -crl_lastupdate 20200101000000Z \
    -crl_nextupdate 20200201000000Z -out crl-expired.pem 2>/dev/null

# Same issuer name as ca, different key: the list's signature cannot verify.
make_root forger "/O=Kestrel Tests/CN=Kestrel Test Root CA"
ca_db db-forged "$PWD/forger.pem" "$PWD/forger.key"
openssl ca -config db-forged/ca.cnf -gencrl -out crl-forged.pem 2>/dev/null
# A list of other-ca only: none for ca, the issuer of the clients.
ca_db db-other "$PWD/other-ca.pem" "$PWD/other-ca.key"
openssl ca -config db-other/ca.cnf -gencrl -out crl-other.pem 2>/dev/null
cat crl.pem crl-other.pem > crl-both.pem
rm -rf db-ca db-expired db-forged db-other forger.pem forger.key

openssl pkey -in server.key -aes256 -passout pass:kestrel -out server-enc.key
echo "this is not a PEM file" > garbage.txt
: > empty.pem

# Sanity: the set is what the tests expect of it.
openssl verify -CAfile ca.pem server.pem client.pem revoked.pem server-far.pem server-nulcn.pem >/dev/null
openssl x509 -in server-nulcn.pem -noout -subject | grep -q 'CN = localhost\\00.host.invalid'

openssl verify -CAfile ca.pem -untrusted inter.pem server-inter.pem >/dev/null
openssl verify -CAfile ca.pem -crl_check -CRLfile crl.pem client.pem >/dev/null
! openssl verify -CAfile ca.pem -crl_check -CRLfile crl.pem revoked.pem >/dev/null 2>&1

echo "$hash" > .complete
rm -rf "$out"
mkdir -p "$(dirname "$out")"
mv "$work" "$out"
trap - EXIT

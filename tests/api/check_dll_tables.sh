#!/usr/bin/env bash
# Checks that the DLL exports exactly the 67 names, undecorated, and imports
# only Windows system DLLs (the runtime is linked in statically).
set -euo pipefail
dll=$1
dump=$(i686-w64-mingw32-objdump -p "$dll")
names=$(echo "$dump" | awk '/Ordinal\/Name Pointer/ && !d {f=1; next} f && /^[[:space:]]*\[/ {print $NF; next} f {f=0; d=1}' | sort)
count=$(echo "$names" | grep -c .)
expected="InitThreads CleanUp ResolveAddressW FreeProtocolParameter ConnectTo ConnectToEx ListenFromW
GetConnectionHandle CloseConnection ReadData WriteData FlushData GetConnectionState
RegisterConnectionEventsCallback GetTCPConnectionInfo SslEnable SslDisable SslGetPeerCertificateCN
SslGetVersion SSLCheckCertificate SSLCheckPrivateKey SSLCheckRevocationList ListenForTransitConnection
GetSessionInfoW RegisterEventNotification UnregisterEventNotification StartNotification
StartSessionEnum GetNextSession CloseSessionEnum"
want=$( (sed -n 's/^MVKS_FN(\(.*\))$/\1/p' "$2"; echo $expected | tr ' ' '\n') | sort)
fail=0
if [ "$names" != "$want" ]; then
    echo "export names differ from the expected 67:"; diff <(echo "$want") <(echo "$names") || true; fail=1
fi
[ "$count" -eq 67 ] || { echo "expected 67 exports, found $count"; fail=1; }
if grep -q '@' <<< "$names"; then echo "decorated export names found"; fail=1; fi
imports=$(echo "$dump" | sed -n "s/^[[:space:]]*DLL Name: //p" | tr 'A-Z' 'a-z' | sort -u)
allowed='^(kernel32|user32|advapi32|ws2_32|rpcrt4|shell32|iphlpapi|crypt32|gdi32|msvcrt|bcrypt|ntdll|api-ms-win-[a-z0-9-]+)\.dll$'
bad=$(echo "$imports" | grep -Ev "$allowed" || true)
if [ -n "$bad" ]; then echo "non-system imports: $bad"; fail=1; fi
echo "exports: $count; imports: $(echo $imports)"
[ $fail -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $fail

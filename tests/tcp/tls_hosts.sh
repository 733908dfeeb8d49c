#!/bin/bash
# Runs tls_layer_test's TlsLayerHosts cases with names of their own: a
# hosts file written here is mounted over /etc/hosts in a mount namespace
# made for the run, so the names resolve as the cases need and nothing
# outside sees them. Wine resolves names in the calling process, and its
# sockets stay on the machine's loopback with the shared wineserver.
# 77 (skipped) where a mount namespace cannot be made.
exe=${1:?usage: tls_hosts.sh TLS_LAYER_TEST_EXE}
[ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null || { echo "tls_hosts.sh: needs root and unshare"; exit 77; }
unshare --mount true 2>/dev/null || { echo "tls_hosts.sh: unshare --mount fails here"; exit 77; }
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
cat > "$hosts" <<'HOSTS'
127.0.0.1 localhost
127.0.0.1 twoaddr.kestrel.test
127.0.0.5 twoaddr.kestrel.test
127.0.0.5 other.kestrel.test
127.0.0.5 www.kestrel.test
HOSTS
export MVKSAPI_TEST_HOSTS=1
unshare --mount --propagation private bash -c 'mount --bind "$1" /etc/hosts && exec wine "$2" "--gtest_filter=TlsLayerHosts.*"' \
    _ "$hosts" "$exe"

#!/bin/bash
# Runs one Linux openssl peer for a TLS test. $1 is the peer's folder:
# "args" holds the openssl arguments one per line, "stdin" its input. The
# peer's output lands in "stdout" and "stderr", its process id in "pid" and
# its exit code in "rc". It ends by itself after TLS_PEER_SECONDS at most;
# "tls_peer.sh DIR stop" ends it earlier, by the process id it recorded.
dir=$1
export PATH=/usr/local/bin:/usr/bin:/bin
if [ "${2:-}" = stop ]; then
    pid=$(cat "$dir/pid" 2>/dev/null)
    # Only while it runs: once its exit code is written the id may belong to another process.
    [[ "$pid" =~ ^[0-9]+$ ]] && [ ! -f "$dir/rc" ] && kill "$pid" 2>/dev/null
    exit 0
fi
mapfile -t args < "$dir/args"
cd "$dir" || exit 1
timeout -k 5 "${TLS_PEER_SECONDS:-60}" openssl "${args[@]}" < "$dir/stdin" > "$dir/stdout" 2> "$dir/stderr" &
echo $! > "$dir/pid.tmp" && mv "$dir/pid.tmp" "$dir/pid"
wait $!
echo $? > "$dir/rc.tmp" && mv "$dir/rc.tmp" "$dir/rc"

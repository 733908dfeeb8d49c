# Sourced by the shell tests that run programs on loopback.
# shellcheck shell=bash
# shellcheck source=tests/helpers/own_pids.sh
. "$(dirname "${BASH_SOURCE[0]}")/own_pids.sh"

# A loopback TCP port that was free a moment ago (bound to port 0, then released).
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits up to 10 s until something listens on the loopback port; false if nothing does.
wait_listening() {
    local hex; hex=$(printf '%04X' "$1")
    for _ in $(seq 1 200); do
        awk -v p=":$hex" '$2 ~ p"$" && $4 == "0A" { f=1 } END { exit !f }' /proc/net/tcp && return 0
        sleep 0.05
    done
    return 1
}

# A work folder ($work) and a background listener ($listener, a process id)
# that go when the script ends, however it ends.
with_listener_cleanup() {
    work=$(mktemp -d)
    listener=""
    trap 'if [ -n "$listener" ]; then kill_if_ours "$listener"; fi; rm -rf "$work"' EXIT
}

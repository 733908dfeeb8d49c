#!/usr/bin/env bash
# Says whether the UPnP namespace tests can run on this machine, and why not.
set -uo pipefail
# shellcheck source=tests/upnp/network.sh
. "$(cd "$(dirname "$0")" && pwd)/network.sh"
why=$(why_not_runnable)
if [ -z "$why" ]; then
    echo "UPnP namespace tests: run here (root, ip netns works)"
else
    echo "UPnP namespace tests: SKIPPED here: $why"
fi

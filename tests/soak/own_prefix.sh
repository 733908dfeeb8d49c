#!/usr/bin/env bash
# Runs one test program in a Wine prefix of its own, on a wineserver of its
# own, and stops that server (and only that one) at the end: the program
# needs more of the server's descriptors than a shared one has to spare.
# Usage: own_prefix.sh PREFIX WINE PROGRAM [ARGS...]
set -euo pipefail
prefix=$1 wine_program=$2
shift 2
export WINEPREFIX=$prefix
server() { "${WINESERVER:-wineserver}" "$@"; }
trap 'server -k 2>/dev/null || true' EXIT
if [ ! -f "$prefix/.mvksapi-ready" ]; then
    mkdir -p "$prefix"
    wineboot -i >/dev/null 2>&1 || true
    server -w
    touch "$prefix/.mvksapi-ready"
fi
"$wine_program" "$@"

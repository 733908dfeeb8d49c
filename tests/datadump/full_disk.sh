#!/usr/bin/env bash
# Runs the full-disk dump test on a tmpfs of 1 MiB of its own, mounted in the
# build folder (the Wine prefix reaches it through Z:) and unmounted on exit.
# Needs root; without it the test is skipped (exit 77).
set -euo pipefail
wine=$1 exe=$2 build=$3
dir=$(mktemp -d "$build/full-disk.XXXXXX")
mounted=0
cleanup() {
    if [ "$mounted" = 1 ]; then umount "$dir" || umount -l "$dir"; fi
    rmdir "$dir"
}
trap cleanup EXIT
if ! mount -t tmpfs -o size=1m,mode=0777 tmpfs "$dir" 2>/dev/null; then
    echo "full_disk.sh: cannot mount a tmpfs (not root?): skipped"
    exit 77
fi
mounted=1
MVKSAPI_FULL_DISK_DIR="Z:${dir//\//\\}" "$wine" "$exe"

#!/usr/bin/env bash
# The package as a host team receives it: made twice (byte-identical), unpacked
# into a fresh folder, checked (checksums, export and import tables, PE time
# stamps, version resources, debug links, licences, import libraries), and two
# hosts built only from what it holds - a MinGW C host through
# find_package(mvksapi) and a clang MSVC-mode host linked by lld-link against
# mvksapi.lib - each moving bytes over loopback under Wine.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR WINE VERSION_RESOURCE_TEST_EXE
set -euo pipefail
src=$1 build=$2 wine_program=$3 version_test=$4
hosts="$src/tests/release/hosts"
work=$(mktemp -d "$build/release-test.XXXXXX")
passed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
fail() { echo "FAILED: $*"; echo "(files kept in $work)"; echo "$passed passed, 1 failed"; exit 1; }
trap 'rc=$?; [ $rc -eq 0 ] && rm -rf "$work"; exit $rc' EXIT

# shellcheck source=/dev/null
. "$build/package-files/package.env"
name="mvksapi-$MVKSAPI_VERSION-win32"
# shellcheck source=tests/helpers/loopback.sh
. "$src/tests/helpers/loopback.sh"

# Two runs, one archive.
for run in run1 run2; do
    BUILD_DIR="$build" "$src/scripts/package" --no-build --out "$work/$run" > "$work/$run.log" 2>&1 \
        || { cat "$work/$run.log"; fail "scripts/package ($run)"; }
done
cmp "$work/run1/$name.zip" "$work/run2/$name.zip" || fail "two package runs differ"
ok "two package runs give identical archives ($(sha256sum < "$work/run1/$name.zip" | cut -c1-16)...)"

mkdir "$work/unpacked"
(cd "$work/unpacked" && unzip -q "$work/run1/$name.zip") || fail "unzip"
top="$work/unpacked/$name"
[ -d "$top" ] || fail "the archive holds no folder $name"
for f in bin/mvksapi.dll bin/ksnc.exe bin/ksdump.exe bin/sessionsvc.exe include/mvksapi.h lib/libmvksapi.dll.a lib/mvksapi.lib \
         lib/mvksapi.def lib/cmake/mvksapi/mvksapiConfig.cmake lib/cmake/mvksapi/mvksapiConfigVersion.cmake \
         debug/mvksapi.dll.debug debug/ksnc.exe.debug debug/ksdump.exe.debug debug/sessionsvc.exe.debug docs/api.md NOTICE README.txt \
         SHA256SUMS LICENSES/OpenSSL-LICENSE.txt LICENSES/miniupnpc-LICENSE; do
    [ -f "$top/$f" ] || fail "$f missing from the archive"
done
ok "the archive holds bin, include, lib, lib/cmake, debug, docs, LICENSES, NOTICE, README.txt, SHA256SUMS"

(cd "$top" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not verify"
listed=$(wc -l < "$top/SHA256SUMS")
present=$(cd "$top" && find . -type f ! -name SHA256SUMS | wc -l)
[ "$listed" -eq "$present" ] || fail "SHA256SUMS lists $listed files, the archive holds $present"
ok "SHA256SUMS verifies all $listed files"

bash "$src/tests/api/check_dll_tables.sh" "$top/bin/mvksapi.dll" "$src/tests/helpers/DllApiList.inc" \
    > "$work/tables.log" || { cat "$work/tables.log"; fail "export or import table of the packaged DLL"; }
ok "packaged DLL: $(grep '^exports' "$work/tables.log")"

# PE time stamps and the log header's build date come from the commit.
[ -n "$MVKSAPI_SOURCE_DATE_EPOCH" ] || fail "the build knows no source date"
for exe in mvksapi.dll ksnc.exe ksdump.exe sessionsvc.exe; do
    stamp=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(); o=struct.unpack_from("<I",d,0x3c)[0]; print(struct.unpack_from("<I",d,o+8)[0])' "$top/bin/$exe")
    [ "$stamp" = "$MVKSAPI_SOURCE_DATE_EPOCH" ] || fail "$exe: PE time stamp $stamp, commit time $MVKSAPI_SOURCE_DATE_EPOCH"
done
want_date=$(LC_ALL=C date -u -d "@$MVKSAPI_SOURCE_DATE_EPOCH" '+%b %d %Y')
[ "$MVKSAPI_BUILD_DATE" = "$want_date" ] || fail "build date $MVKSAPI_BUILD_DATE is not the commit's $want_date"
python3 -c 'import sys; sys.exit(sys.argv[2].encode("utf-16-le") not in open(sys.argv[1], "rb").read())' \
    "$top/bin/mvksapi.dll" "$want_date" || fail "the DLL does not carry the build date $want_date"
ok "PE time stamps and the build date ($want_date) are the commit's"

MVKSAPI_RELEASE_BIN="$top/bin" "$wine_program" "$version_test" > "$work/version.log" 2>&1 \
    || { cat "$work/version.log"; fail "version resources of the packaged binaries"; }
ok "version resources of the packaged binaries read back ($(grep -c '^\[       OK' "$work/version.log") cases)"

# Debugging information: gone from the binaries, found again through the debug link.
for exe in mvksapi.dll ksnc.exe ksdump.exe sessionsvc.exe; do
    sections=$(i686-w64-mingw32-objdump -h "$top/bin/$exe")
    grep -q '\.gnu_debuglink' <<< "$sections" || { echo "$sections"; fail "$exe has no debug link"; }
    ! grep -q '\.debug_info' <<< "$sections" || { echo "$sections"; fail "$exe still holds its debugging information"; }
done
mkdir "$work/symbols"
cp "$top/bin/mvksapi.dll" "$top/debug/mvksapi.dll.debug" "$work/symbols/"
# The export's source file and line, as the debugging information names them
# (its first instruction may be an inlined standard-library line, so not that).
gdb -nx -batch -ex 'info functions ^KsConnectTo@12$' "$work/symbols/mvksapi.dll" > "$work/gdb.log" 2>&1 || true
grep -A1 '^File /mvksapi/src/api/[A-Za-z]*\.cpp:$' "$work/gdb.log" | grep -q '^[0-9]*:.*KsConnectTo@12(' \
    || { cat "$work/gdb.log"; fail "gdb does not symbolise the packaged DLL through its debug link"; }
ok "gdb symbolises the stripped DLL: $(grep -o '/mvksapi/src/[^:]*' "$work/gdb.log")"

grep -q 'Apache License' "$top/LICENSES/OpenSSL-LICENSE.txt" && grep -q 'Version 2.0' "$top/LICENSES/OpenSSL-LICENSE.txt" \
    || fail "OpenSSL licence is not the Apache 2.0 text"
grep -q 'Redistribution and use in source and binary forms' "$top/LICENSES/miniupnpc-LICENSE" \
    || fail "miniupnpc licence is not the BSD text"
openssl_deb=$(cat "$OPENSSL_PREFIX/VERSION") miniupnpc_deb=$(cat "$MINIUPNPC_PREFIX/VERSION")
grep -qF "openssl $openssl_deb" "$top/NOTICE" && grep -qF "miniupnpc $miniupnpc_deb" "$top/NOTICE" \
    || fail "NOTICE does not name OpenSSL $openssl_deb and miniupnpc $miniupnpc_deb"
ok "licences of OpenSSL and miniupnpc, NOTICE names $openssl_deb and $miniupnpc_deb"

# Both import libraries cover every export of the table, by its stdcall symbol.
def_symbols=$(sed -n 's/^[[:space:]]*\([A-Za-z][A-Za-z0-9]*@[0-9]*\).*/__imp__\1/p' "$top/lib/mvksapi.def" | sort)
[ "$(echo "$def_symbols" | wc -l)" -eq 67 ] || fail "mvksapi.def does not list 67 exports"
msvc_symbols=$(llvm-readobj "$top/lib/mvksapi.lib" | awk '/^Name type:/ {t=$3} /^Symbol: __imp__/ {print t, $2}')
[ "$(echo "$msvc_symbols" | awk '{print $2}' | sort)" = "$def_symbols" ] || fail "mvksapi.lib does not hold the 67 exports"
[ "$(echo "$msvc_symbols" | awk '$1 != "undecorate"' | wc -l)" -eq 0 ] \
    || fail "mvksapi.lib imports some names decorated"
mingw_symbols=$(i686-w64-mingw32-nm "$top/lib/libmvksapi.dll.a" | awk '$2 == "I" && $3 ~ /^__imp__/ {print $3}' | sort)
[ "$mingw_symbols" = "$def_symbols" ] || fail "libmvksapi.dll.a does not hold the 67 exports"
ok "mvksapi.lib (short import, undecorated names) and libmvksapi.dll.a hold all 67 exports"

# The hosts: nothing from the source tree but the host project itself.
build_host() {   # name toolchain expected-import-library cmake-args...
    local label=$1 toolchain=$2 implib=$3
    shift 3
    cmake -S "$hosts" -B "$work/$label" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$hosts/$toolchain" \
        -DCMAKE_PREFIX_PATH="$top" "$@" > "$work/$label.configure.log" 2>&1 \
        || { cat "$work/$label.configure.log"; fail "$label host: configure"; }
    grep -qF "import library $top/lib/$implib" "$work/$label.configure.log" \
        || { cat "$work/$label.configure.log"; fail "$label host: find_package(mvksapi) did not choose lib/$implib"; }
    cmake --build "$work/$label" > "$work/$label.build.log" 2>&1 \
        || { cat "$work/$label.build.log"; fail "$label host: build"; }
}
run_host() {   # name
    local label=$1 port
    port=$(free_port)
    MVKS_HOST_PORT=$port timeout 60 "$wine_program" "$work/$label/host.exe" > "$work/$label.run.log" 2>&1 \
        || { cat "$work/$label.run.log"; fail "$label host: run"; }
    grep -q '^host: moved 262144 and 65536 bytes over loopback' "$work/$label.run.log" \
        || { cat "$work/$label.run.log"; fail "$label host: no transfer reported"; }
}

build_host mingw mingw-host.cmake libmvksapi.dll.a
run_host mingw
ok "MinGW C host (find_package, libmvksapi.dll.a) moved 256 KiB and 64 KiB over loopback"

build_host msvc msvc-clang-host.cmake mvksapi.lib -DMVKS_HOST_CXX=ON -DMVKS_HOST_NO_CRT=ON
rules="$work/msvc/CMakeFiles/rules.ninja"
grep -q -- '--target=i686-pc-windows-msvc' "$rules" && grep -q -- '-fuse-ld=lld-link' "$rules" \
    || fail "msvc host: not compiled for i686-pc-windows-msvc or not linked by lld-link"
imports=$(i686-w64-mingw32-objdump -p "$work/msvc/host.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort | tr '\n' ' ')
[ "$imports" = "kernel32.dll mvksapi.dll " ] || fail "msvc host imports $imports"
run_host msvc
ok "clang MSVC-mode C++ host (record layout asserts, lld-link, mvksapi.lib) moved 256 KiB and 64 KiB over loopback"

echo "$passed passed, 0 failed"

#!/usr/bin/env bash
# cmake/FindTEEC.cmake on fixture prefixes, the host's directories left out: pkg-config's
# module first, the header and library on CMAKE_PREFIX_PATH (multiarch included) without
# one, and a message that names what is missing and where the search went.
#
#   find_teec_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "${1:?usage: find_teec_test.sh SOURCE_DIR}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/keystow-find-teec.XXXXXX")
trap 'rm -rf "$work"' EXIT
arch=arm-linux-gnueabihf

# Prefixes: header and multiarch library (Debian's optee-client-dev, no .pc); the same with
# a teec.pc naming a library elsewhere; the header alone; the library alone.
mkdir -p "$work/debian/include" "$work/debian/lib/$arch" "$work/pc/lib/pkgconfig" "$work/pc/other" \
    "$work/header/include" "$work/library/lib"
touch "$work/debian/include/tee_client_api.h" "$work/debian/lib/$arch/libteec.so" \
    "$work/pc/other/libteec.so" "$work/header/include/tee_client_api.h" "$work/library/lib/libteec.so"
cp -a "$work/debian/include" "$work/pc/"
cat >"$work/pc/lib/pkgconfig/teec.pc" <<PC
Name: teec
Description: fixture
Version: 4.10.0
Libs: -L$work/pc/other -lteec
Cflags: -I$work/pc/include
PC

# The host's directories are left out of the search, and with them where make and
# pkg-config are.
make=$(command -v make)
pkg_config=$(command -v pkg-config)
failures=0
# check NAME PREFIX STATUS EXPECTED...: configuring the probe with CMAKE_PREFIX_PATH=PREFIX
# must exit with STATUS (0 or 1), and its output contain each EXPECTED line fragment.
check() {
    local name=$1 prefix=$2 want_status=$3 status=0 expected
    shift 3
    rm -rf "$work/build"
    env -u PKG_CONFIG_PATH PKG_CONFIG_LIBDIR="$work/none" \
        cmake -S "$source_dir/tests/setup/find_teec" -B "$work/build" \
        -DKEYSTOW_SOURCE_DIR="$source_dir" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_LIBRARY_ARCHITECTURE=$arch \
        -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DCMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH=OFF \
        -DCMAKE_MAKE_PROGRAM="$make" -DPKG_CONFIG_EXECUTABLE="$pkg_config" \
        >"$work/output" 2>&1 || status=$?
    # Message lines are wrapped: compare on one line.
    tr -s '\n ' '  ' <"$work/output" >"$work/flat"
    if [ "$status" -ne "$want_status" ]; then
        echo "FAIL $name: status $status, expected $want_status"
        sed 's/^/  /' "$work/output"
        failures=$((failures + 1))
        return
    fi
    for expected in "$@"; do
        if ! grep -qF -- "$expected" "$work/flat"; then
            echo "FAIL $name: no [$expected] in:"
            sed 's/^/  /' "$work/output"
            failures=$((failures + 1))
        fi
    done
}

check "no teec.pc: multiarch library and header" "$work/debian" 0 \
    "probe: by=path library=$work/debian/lib/$arch/libteec.so include=$work/debian/include target=UNKNOWN_LIBRARY"
check "teec.pc decides where there is one" "$work/pc" 0 \
    "probe: by=pkg-config library=$work/pc/other/libteec.so include= target=INTERFACE_LIBRARY"
check "header alone" "$work/header" 1 "(missing: TEEC_LIBRARY)" \
    "Not found: the library libteec. There is no pkg-config module teec" "CMAKE_PREFIX_PATH ($work/header)"
check "library alone" "$work/library" 1 "(missing: TEEC_INCLUDE_DIR)" \
    "Not found: the header tee_client_api.h. There"
check "neither" "$work/none" 1 \
    "Not found: the header tee_client_api.h and the library libteec." "lib/$arch"

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "FindTEEC: every case passed"

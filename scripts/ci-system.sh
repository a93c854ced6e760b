#!/usr/bin/env bash
# CI: a device build (-DKEYSTOW_TEEC=system). Builds the project's own TEE Client API
# library and installs it, with teec.pc, into a prefix as a device SDK would provide it;
# builds the programs against it through pkg-config (preset system); and runs their tests,
# the black-box ones against the keystow-teed installed in that prefix.
#   build-system/teec      the emulated secure world's build
#   build-system/prefix    what it installs (component emulator)
#   build-system/programs  the programs in system mode
# As root on Debian 12 it installs what it needs first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/ci-common.sh
. "$root/scripts/ci-common.sh"

ci_install cmake make g++ pkg-config binutils libfmt-dev libssl-dev libgtest-dev

cd "$root"
prefix=$root/build-system/prefix
cmake -S . -B build-system/teec -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYSTOW_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build build-system/teec -j2 --target teec keystow-teed
rm -rf "$prefix"
cmake --install build-system/teec --component emulator >/dev/null

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export KEYSTOW_TEED=$prefix/bin/keystow-teed
pkg-config --exists teec || { echo "teec.pc was not installed in $PKG_CONFIG_PATH" >&2; exit 1; }
# A fresh configure: the cache must not keep a libteec found by an earlier run elsewhere.
rm -f build-system/programs/CMakeCache.txt
cmake --preset system >/dev/null
cmake --build --preset system -j2

# The programs were linked against the installed library, not against anything else.
for program in keystow/keystow bumpcheck/bumpcheck; do
    loader=$(readelf -l "build-system/programs/$program" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
    loaded=$("$loader" --list "build-system/programs/$program" 2>/dev/null |
        sed -n 's/^[[:space:]]*libteec\.so\.1 => \([^ ]*\).*/\1/p')
    if [ "$loaded" != "$prefix/lib/libteec.so.1" ]; then
        echo "$program loads libteec from '$loaded', not from $prefix/lib" >&2
        exit 1
    fi
done

ctest --preset system -j2

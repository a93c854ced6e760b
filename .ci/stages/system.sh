#!/usr/bin/env bash
# CI: a device build (-DKEYSTOW_TEEC=system). Builds the project's own TEE Client API
# library and installs it, with teec.pc, into a prefix as a device SDK would provide it;
# builds the programs against it through pkg-config (preset system); and runs their tests,
# the black-box ones against the keystow-teed installed in that prefix. Then the two ways
# of finding a libteec that has no teec.pc: the same prefix without it, through
# CMAKE_PREFIX_PATH; and Debian 12's own armhf optee-client-dev and libteec1 in a sysroot,
# with the keystow package built there.
#   build-system/teec      the emulated secure world's build
#   build-system/prefix    what it installs (component emulator)
#   build-system/programs  the programs in system mode
#   build-system/no-pc     the programs against build-system/prefix-no-pc
#   build-system/debian    the armhf programs and package against build-system/debian-sysroot
# As root on Debian 12 it installs what it needs first.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib/install.sh
. "$root/scripts/lib/install.sh"

# g++-arm-linux-gnueabihf, file and dpkg-dev: the armhf build against Debian's client and
# its package; libc6:armhf: where dpkg-shlibdeps finds the armhf C library and its package.
ci_add_armhf
ci_install cmake make g++ pkg-config binutils libfmt-dev libssl-dev libgtest-dev \
    g++-arm-linux-gnueabihf file dpkg-dev libc6:armhf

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

# loaded_libteec PROGRAM: the libteec file the dynamic loader picks for PROGRAM.
loaded_libteec() {
    local loader
    loader=$(readelf -l "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
    "$loader" --list "$1" 2>/dev/null | sed -n 's/^[[:space:]]*libteec\.so\.1 => \([^ ]*\).*/\1/p'
}

# expect_libteec BUILD_DIR LIB_DIR [WHEN]: keystow and bumpcheck of BUILD_DIR load LIB_DIR's
# libteec, not anything else; WHEN starts the message when they do not.
expect_libteec() {
    local program loaded
    for program in keystow/keystow bumpcheck/bumpcheck; do
        loaded=$(loaded_libteec "$1/$program")
        if [ "$loaded" != "$2/libteec.so.1" ]; then
            echo "${3:+$3, }$program loads libteec from '$loaded', not from $2" >&2
            exit 1
        fi
    done
}

# The programs were linked against the installed library, not against anything else.
expect_libteec build-system/programs "$prefix/lib"

ctest --preset system -j2

# --- no teec.pc: the header and library found through CMAKE_PREFIX_PATH -------------------
bare=$root/build-system/prefix-no-pc
rm -rf "$bare" build-system/no-pc
cp -a "$prefix" "$bare"
rm -r "$bare/lib/pkgconfig"
env -u PKG_CONFIG_PATH cmake -S . -B build-system/no-pc -DKEYSTOW_TEEC=system \
    -DKEYSTOW_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$bare" >/dev/null
cmake --build build-system/no-pc -j2 --target keystow bumpcheck
expect_libteec build-system/no-pc "$bare/lib" "without teec.pc"
world=$(mktemp -d /tmp/keystow-ci-system.XXXXXX)
trap 'kill "$(cat "$world/pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$world"' EXIT
"$KEYSTOW_TEED" --socket "$world/run/socket" --state-dir "$world/state" --pidfile "$world/pid" \
    --background
KEYSTOW_TEE_SOCKET="$world/run/socket" build-system/no-pc/bumpcheck/bumpcheck
echo "without teec.pc: configured through CMAKE_PREFIX_PATH, linked against $bare/lib"

# --- Debian 12's optee-client-dev and libteec1 (armhf) in a sysroot ------------------------
# As a device integrator builds for a Debian device: the armhf C library, {fmt} and C++ run
# time, and Debian's TEE client, which has no teec.pc. libteec1 is unpacked with its DEBIAN/
# directory (dpkg-deb -R), from whose shlibs dpkg-shlibdeps names the package's dependency.
sysroot=$root/build-system/debian-sysroot
debs=$root/build-system/debian-debs
rm -rf "$sysroot" build-system/debian
mkdir -p "$sysroot" "$debs"
debian_packages=(libc6:armhf libc6-dev:armhf linux-libc-dev:armhf libcrypt1:armhf
    libcrypt-dev:armhf libfmt9:armhf libfmt-dev:armhf libstdc++6:armhf libgcc-s1:armhf
    optee-client-dev:armhf libteec1:armhf)
rm -f "$debs"/*.deb
# apt's package lists may have been cleaned since the packages above were installed.
(cd "$debs" && { apt-get download -qq "${debian_packages[@]}" 2>/dev/null ||
    { apt-get update -qq && apt-get download -qq "${debian_packages[@]}"; }; })
for deb in "$debs"/*.deb; do
    case $(basename "$deb") in
        libteec1_*) dpkg-deb -R "$deb" "$sysroot" ;;
        *) dpkg -x "$deb" "$sysroot" ;;
    esac
done
[ ! -e "$sysroot/usr/lib/arm-linux-gnueabihf/pkgconfig/teec.pc" ] ||
    { echo "Debian's optee-client-dev now ships teec.pc: this no longer tests its absence" >&2; exit 1; }
cmake -S . -B build-system/debian --toolchain cmake/toolchain-armhf.cmake \
    -DCMAKE_SYSROOT="$sysroot" -DKEYSTOW_TEEC=system -DKEYSTOW_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build-system/debian -j2 --target keystow bumpcheck
for program in keystow/keystow bumpcheck/bumpcheck; do
    needed=$(readelf -d "build-system/debian/$program" | sed -n 's/.*(NEEDED).*\[\(libteec[^]]*\)\]/\1/p')
    if [ "$needed" != libteec.so.1 ]; then
        echo "$program against Debian's client needs '$needed', not libteec.so.1" >&2
        exit 1
    fi
done
(cd build-system/debian && cpack -G DEB >/dev/null)
deb=$(echo build-system/debian/packages/keystow_*_armhf.deb)
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "$deb: Depends: $depends; Recommends: $recommends"
case ", $depends," in
    *", libteec1 (>= 3.19.0),"*) ;;
    *) echo "$deb does not depend on libteec1 (>= 3.19.0)" >&2; exit 1 ;;
esac
if [ "$recommends" != tee-supplicant ]; then
    echo "$deb recommends '$recommends', not tee-supplicant" >&2
    exit 1
fi

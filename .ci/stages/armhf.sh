#!/usr/bin/env bash
# CI: cross build for arm-linux-gnueabihf (preset armhf, build-arm/), then the whole test
# suite under qemu-user (including the Debian package test), the armhf packages in
# build-arm/packages/, and a device build of the programs from a sysroot (build-arm/device/).
# As root on Debian 12 it installs what it needs first.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib/install.sh
. "$root/scripts/lib/install.sh"

ci_add_armhf
ci_install cmake make pkg-config file dpkg-dev binutils \
    g++-arm-linux-gnueabihf qemu-user qemu-user-binfmt binfmt-support \
    libc6:armhf libfmt-dev:armhf libssl-dev:armhf libgtest-dev:armhf
ci_enable_arm_binfmt

cd "$root"
cmake --preset armhf -DKEYSTOW_PACKAGE_TESTS=ON >/dev/null
cmake --build --preset armhf -j2
# Tests whose subject QEMU's user mode does not reproduce; each runs natively in the other
# CI scripts, and here the rest of the suite covers the same code.
#  - QEMU ignores a guest's RLIMIT_AS (it would limit QEMU itself), so an address-space
#    limit never takes effect: Harness.RunsChildrenAsAsked (its "address space limit"
#    row), DaemonProcess.ARequestItCannotHold..., HostileInput.AHugeFileUnderAMemoryLimit...
#  - QEMU adds its own line ("qemu: uncaught target signal 6 ...") to the standard error of
#    a program that aborts: HostileInput.DeepRecursionMeetsTheStackOverflowGuard.
#  - The resident size measured is QEMU's, translated code included, and 64 emulated
#    clients take more than the test's time limit: Clients/Load.*; and the daemon's memory
#    under hostile clients, whose 256 MiB mappings QEMU's 32-bit guest address space may not
#    even hold: HostileClients.DeclaredSizesCostTheDaemonOnlyWhatArrives, and the daemon's
#    memory under a budget: HostileClients.TheMemoryBudgetBoundsWhatTheDaemonHolds.
emulation_limits='^(Harness\.RunsChildrenAsAsked|DaemonProcess\.ARequestItCannotHoldIsOutOfMemoryAndTheSessionGoesOn|HostileInput\.AHugeFileUnderAMemoryLimitIsTheOutOfMemoryStop|HostileInput\.DeepRecursionMeetsTheStackOverflowGuard|Clients/Load\..*|HostileClients\.DeclaredSizesCostTheDaemonOnlyWhatArrives|HostileClients\.TheMemoryBudgetBoundsWhatTheDaemonHolds)$'
echo "not run under qemu-user (see .ci/stages/armhf.sh):"
ctest --test-dir build-arm -N -R "$emulation_limits" | sed -n 's/^ *Test *#[0-9]*: /  /p'
ctest --preset armhf -j2 -E "$emulation_limits"
(cd build-arm && cpack -G DEB >/dev/null)
ls build-arm/packages/*.deb

# --- a device build from a sysroot (README.md, "Building for a device") --------------------------
# A sysroot as a device SDK ships one: Debian's armhf C library, {fmt} and C++
# run time, and a TEE client with its teec.pc; the armhf keystow-emulator package stands in
# for the platform's. The programs are built against it in system mode and run under
# qemu-arm -L sysroot against the armhf daemon.
sysroot=$root/build-arm/sysroot
rm -rf "$sysroot" build-arm/sysroot-debs build-arm/device
mkdir -p "$sysroot" build-arm/sysroot-debs
sysroot_packages=(libc6:armhf libc6-dev:armhf linux-libc-dev:armhf libcrypt1:armhf libcrypt-dev:armhf
    libfmt9:armhf libfmt-dev:armhf libstdc++6:armhf libgcc-s1:armhf)
# apt's package lists may have been cleaned since the packages above were installed.
(cd build-arm/sysroot-debs && { apt-get download -qq "${sysroot_packages[@]}" 2>/dev/null ||
    { apt-get update -qq && apt-get download -qq "${sysroot_packages[@]}"; }; })
for deb in build-arm/sysroot-debs/*.deb build-arm/packages/keystow-emulator_*_armhf.deb; do
    dpkg -x "$deb" "$sysroot"
done
cmake -S . -B build-arm/device --toolchain cmake/toolchain-armhf.cmake \
    -DCMAKE_SYSROOT="$sysroot" -DKEYSTOW_TEEC=system -DKEYSTOW_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build-arm/device -j2 --target keystow bumpcheck

world=$(mktemp -d /tmp/keystow-ci-device.XXXXXX)
trap 'kill "$(cat "$world/pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$world"' EXIT
build-arm/emulator/keystow-teed --socket "$world/run/socket" --state-dir "$world/state" \
    --pidfile "$world/pid" --background
device_run() { env -i PATH=/usr/bin:/bin KEYSTOW_TEE_SOCKET="$world/run/socket" \
    timeout 120 qemu-arm -L "$sysroot" "$@"; }
selftest=$(device_run build-arm/device/keystow/keystow selftest 2>&1) || true
bump=$(device_run build-arm/device/bumpcheck/bumpcheck 2>&1) || true
if [ "$(echo "$selftest" | tail -n 1)" != KEYSTOW_ALL_OK ] || [ "$(echo "$bump" | tail -n 1)" != "ALL OK" ]; then
    printf 'the sysroot build failed against the emulated secure world:\n%s\n%s\n' "$selftest" "$bump" >&2
    exit 1
fi
echo "device build from a sysroot: keystow selftest and bumpcheck pass under qemu-arm -L $sysroot"

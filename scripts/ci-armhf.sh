#!/usr/bin/env bash
# CI: cross build for arm-linux-gnueabihf (preset armhf, build-arm/), then the whole test
# suite under qemu-user (including the Debian package test), and the armhf packages in
# build-arm/packages/. As root on Debian 12 it installs what it needs first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/ci-common.sh
. "$root/scripts/ci-common.sh"

ci_add_armhf
ci_install cmake make pkg-config file dpkg-dev binutils \
    g++-arm-linux-gnueabihf qemu-user qemu-user-binfmt binfmt-support \
    libc6:armhf libfmt-dev:armhf uuid-dev:armhf libssl-dev:armhf libgtest-dev:armhf
ci_enable_arm_binfmt

cd "$root"
cmake --preset armhf -DKEYSTOW_PACKAGE_TESTS=ON >/dev/null
cmake --build --preset armhf -j2
ctest --preset armhf -j2
(cd build-arm && cpack -G DEB >/dev/null)
ls build-arm/packages/*.deb

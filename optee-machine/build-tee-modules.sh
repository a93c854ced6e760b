#!/usr/bin/env bash
# Builds the TEE subsystem and OP-TEE driver modules (tee.ko, optee/optee.ko) for a Debian
# armmp kernel, whose configuration leaves CONFIG_TEE unset:
#
#   build-tee-modules.sh OUT DRIVERS_TEE_TARBALL HEADERS_ARMMP_DEB HEADERS_COMMON_DEB KBUILD_DEB
#
# The drivers are those of the kernel's own release (linux-<version>-drivers-tee.tar.gz), built
# out of tree against the kernel's headers packages, unpacked with dpkg -x (not installed:
# apt would pull in an armhf compiler in place of the host's cross tools). OUT/tee.ko and
# OUT/optee.ko on success; OUT must not exist.
#
# Debian's linux-kbuild for amd64 carries a modpost built for amd64 modules: it stops at the
# ARM layout of an of_device_id table. So the MODULE_DEVICE_TABLE lines are left out: the
# modules lose their aliases (nothing loads them on its own), and /init loads them by name.
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: $0 OUT DRIVERS_TEE_TARBALL HEADERS_ARMMP_DEB HEADERS_COMMON_DEB KBUILD_DEB" >&2; exit 2; }
out=$1
tarball=$2
shift 2
cross=${CROSS_COMPILE:-arm-linux-gnueabihf-}

mkdir "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for deb in "$@"; do
    dpkg -x "$deb" "$work/root"
done
headers=$(echo "$work"/root/usr/src/linux-headers-*-armmp)
[ -f "$headers/.config" ] || { echo "no armmp kernel headers in $*" >&2; exit 1; }
# The armmp tree includes the common one by its installed path; here both are unpacked.
sed -i "s|^include /usr/src/|include $work/root/usr/src/|" "$headers/Makefile"
[ -d "$headers/scripts/mod" ] || { echo "$headers/scripts: no kbuild scripts (linux-kbuild)" >&2; exit 1; }

mkdir "$work/src"
tar -xzf "$tarball" -C "$work/src"
tee=$work/src/tee
[ -f "$tee/tee_core.c" ] || { echo "$tarball holds no drivers/tee" >&2; exit 1; }
rm -rf "$tee/amdtee"
sed -i '/MODULE_DEVICE_TABLE/d' "$tee"/*.c "$tee"/optee/*.c
make -C "$headers" M="$tee" ARCH=arm CROSS_COMPILE="$cross" CONFIG_TEE=m CONFIG_OPTEE=m \
    -j"$(nproc)" modules
"${cross}strip" --strip-debug -o "$out/tee.ko" "$tee/tee.ko"
"${cross}strip" --strip-debug -o "$out/optee.ko" "$tee/optee/optee.ko"

#!/usr/bin/env bash
# Cross builds optee_client (libteec, tee-supplicant) for armhf and installs it, as a device
# image has it, into OUT (OUT/usr/lib/libteec.so.2, OUT/usr/lib/pkgconfig/teec.pc,
# OUT/usr/include/tee_client_api.h, OUT/usr/sbin/tee-supplicant):
#
#   build-optee-client.sh OUT OPTEE_CLIENT_TARBALL [PATCH]
#
# PATCH (patch -p1 at the source's top) is applied first: scripts/optee/patches/ holds the
# ones test machines use.
#
# Built with its CMake files (they write teec.pc), with the paths a Debian system uses:
# TAs from /lib/optee_armtz, the secure storage under /var/lib/tee (tee-supplicant
# --fs-parent-path overrides it). No libteeacl (it needs libuuid), no systemd or udev files.
set -euo pipefail
[ $# -eq 2 ] || [ $# -eq 3 ] || { echo "usage: $0 OUT OPTEE_CLIENT_TARBALL [PATCH]" >&2; exit 2; }
out=$1
tarball=$2
patch_file=${3:-}
cross=${CROSS_COMPILE:-arm-linux-gnueabihf-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xzf "$tarball" -C "$work"
src=$(echo "$work"/optee_client-*)
[ -z "$patch_file" ] || patch -p1 -d "$src" <"$patch_file"
cmake -S "$src" -B "$work/build" -DCMAKE_C_COMPILER="${cross}gcc" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib \
    -DCFG_TEE_CLIENT_LOAD_PATH=/lib -DCFG_TEE_FS_PARENT_PATH=/var/lib/tee \
    -DCFG_TEE_CLIENT_LOG_FILE=/var/lib/tee/teec.log -DWITH_TEEACL=OFF \
    -DCFG_ENABLE_SYSTEMD=OFF -DCFG_ENABLE_UDEV=OFF
cmake --build "$work/build" -j"$(nproc)"
DESTDIR=$out cmake --install "$work/build"
for file in usr/lib/libteec.so.2 usr/lib/pkgconfig/teec.pc usr/include/tee_client_api.h \
        usr/sbin/tee-supplicant; do
    [ -e "$out/$file" ] || { echo "optee_client installed no $file" >&2; exit 1; }
done

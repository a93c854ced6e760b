#!/usr/bin/env bash
# Builds the two TAs (ta/counter, ta/sealing) for an OP-TEE secure world with OP-TEE's TA
# dev kit and prints the paths of the two signed <uuid>.ta files, one a line, on standard
# output (everything else goes to standard error).
#
#   scripts/build-optee-ta.sh [OUTPUT_DIR]            default: build-ta/ in the repository
#
# Environment:
#   TA_DEV_KIT_DIR  a TA dev kit (export-ta_arm32 of the device's OP-TEE OS build, as its SDK
#                   ships it). Without it, OP-TEE OS 4.10.0 is built here for QEMU's virt
#                   machine (PLATFORM=vexpress-qemu_virt, ARM32) and its dev kit is used.
#   TA_SIGN_KEY     the private key (PEM) the TAs are signed with; default: the dev kit's
#                   keys/default_ta.pem, OP-TEE's public test key, fit for development only.
#   CROSS_COMPILE   the cross tool prefix; default: Debian's arm-linux-gnueabihf-.
#   OPTEE_SOURCES   where optee_os-4.10.0.tar.gz is (default ../shared/optee beside the
#                   repository); it is checked against scripts/lib/optee-sources.sha256, and
#                   a missing one is named with where it comes from.
#   OPTEE_OS_FLAGS  more make variables for the OP-TEE OS build (e.g. "CFG_RPMB_FS=y").
#   TA_FLAGS        more make variables for the TAs' build (e.g. "CFG_SEALING_REQUIRE_RPMB=y");
#                   not in the environment, where OP-TEE's own build would take them too.
#   KEYSTOW_CACHE   where built OP-TEE OS trees are kept (default /var/cache/keystow).
#
# The OP-TEE OS build (a few minutes) is cached outside the clone, in
#   $KEYSTOW_CACHE/optee-os-<first 16 hex digits of the tarball's SHA-256>-<flags hash>/
# where the flags hash (12 hex digits) covers the make variables, the cross compiler's
# version and the QEMU power-off addition (below), so that any change builds anew. The tree
# is built in a temporary directory beside it and renamed into place when complete: an
# interrupted build leaves no cache entry, and the next run removes its remains. The whole
# build output is kept: core/tee-raw.bin (the image QEMU boots) as well as export-ta_arm32.
# OUTPUT_DIR/optee_os links to it, OUTPUT_DIR/ta_dev_kit to the dev kit used.
#
# optee-machine/optee_os-overlay/qemu_poweroff.c is added to that OS: without it, OP-TEE on
# QEMU's virt machine ignores a power-off and QEMU never exits.
#
# As root on Debian 12 it first installs the packages it needs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib/install.sh
. "$root/scripts/lib/install.sh"
# shellcheck source=scripts/lib/optee-cache.sh
. "$root/scripts/lib/optee-cache.sh"

say() { echo "build-optee-ta: $*" >&2; }
die() { say "$*"; exit 1; }

out=${1:-$root/build-ta}
mkdir -p "$out"
out=$(cd "$out" && pwd)
jobs=$(nproc)

# OP-TEE's build scripts need Debian's python3 with cryptography and pyelftools, not another
# python3 that may come first on PATH (pyenv, a virtualenv).
export PATH=/usr/bin:/bin:$PATH
install_packages() {
    local packages=(make python3 python3-cryptography python3-pyelftools)
    if [ -z "${CROSS_COMPILE:-}" ]; then
        packages+=(gcc-arm-linux-gnueabihf binutils-arm-linux-gnueabihf)
    fi
    # The OS build compiles device trees too.
    [ -n "${TA_DEV_KIT_DIR:-}" ] || packages+=(device-tree-compiler)
    ci_install "${packages[@]}" >&2
}
install_packages
cross=${CROSS_COMPILE:-arm-linux-gnueabihf-}
command -v "${cross}gcc" >/dev/null || die "no cross compiler ${cross}gcc"

# --- the TA dev kit ---------------------------------------------------------------------

# build_optee_os_tree OUT TARBALL OVERLAY FLAGS...: OP-TEE OS from TARBALL, with OVERLAY
# added, built with FLAGS into OUT (optee_cached's command).
build_optee_os_tree() {
    local out=$1 tarball=$2 overlay=$3 src
    shift 3
    src=$(dirname "$out")/$os_release
    tar -xzf "$tarball" -C "$(dirname "$out")"
    cp "$overlay" "$src/core/arch/arm/plat-vexpress/"
    # shellcheck disable=SC2016 # (a make line)
    echo 'srcs-$(PLATFORM_FLAVOR_qemu_virt) += qemu_poweroff.c' \
        >>"$src/core/arch/arm/plat-vexpress/sub.mk"
    mkdir -p "$out"
    make -C "$src" -j"$jobs" O="$out" "$@" all
    if [ ! -f "$out/core/tee-raw.bin" ] || [ ! -f "$out/export-ta_arm32/mk/ta_dev_kit.mk" ]; then
        echo "the OP-TEE OS build made no core/tee-raw.bin or export-ta_arm32"
        return 1
    fi
    {
        echo "source: $os_release.tar.gz sha256 $(sha256sum "$tarball" | cut -d' ' -f1)"
        echo "qemu_poweroff.c: $overlay_id"
        echo "compiler: $("${cross}gcc" --version | head -n 1)"
        echo "make flags: $*"
    } >"$out/keystow-build.txt"
}

# build_optee_os: sets os_dir to the OP-TEE OS build for these flags, from the cache or
# built into it, named optee-os-<first 16 hex digits of the tarball's SHA-256>-<flags hash>.
build_optee_os() {
    local sources tarball
    sources=$(optee_sources "$root")
    os_release=optee_os-4.10.0
    tarball=$(optee_checked_source "$sources" "$os_release.tar.gz" "or set TA_DEV_KIT_DIR to a dev kit instead")

    local overlay=$root/optee-machine/optee_os-overlay/qemu_poweroff.c
    overlay_id=$(sha256sum "$overlay" | cut -d' ' -f1)

    # For QEMU's virt machine, ARM32; the TAs OP-TEE carries itself are left out.
    local flags=(PLATFORM=vexpress-qemu_virt CFG_ARM64_core=n
        CROSS_COMPILE="$cross" CROSS_COMPILE_core="$cross" CROSS_COMPILE_ta_arm32="$cross"
        CFG_TEE_CORE_LOG_LEVEL=2 CFG_BUILD_IN_TREE_TA=n)
    local extra
    read -r -a extra <<<"${OPTEE_OS_FLAGS:-}"
    flags+=("${extra[@]}")

    local flags_id
    flags_id=$( { printf '%s\n' "${flags[@]}"; "${cross}gcc" --version | head -n 1;
                  echo "qemu_poweroff.c $overlay_id"; } | sha256sum | cut -c1-12)
    os_dir=$(optee_cached .lock optee-os "$(sha256sum "$tarball" | cut -c1-16)-$flags_id" \
        build_optee_os_tree "$tarball" "$overlay" "${flags[@]}")
}

# find_dev_kit: sets dev_kit, the one given or OP-TEE OS's, and links OUTPUT_DIR/ta_dev_kit
# (and OUTPUT_DIR/optee_os, the OS build, when there is one) to it.
find_dev_kit() {
    os_dir=
    if [ -n "${TA_DEV_KIT_DIR:-}" ]; then
        dev_kit=$(cd "$TA_DEV_KIT_DIR" && pwd)
        rm -f "$out/optee_os"
    else
        build_optee_os
        dev_kit=$os_dir/export-ta_arm32
        ln -sfn "$os_dir" "$out/optee_os"
    fi
    [ -f "$dev_kit/mk/ta_dev_kit.mk" ] || die "$dev_kit is no TA dev kit (no mk/ta_dev_kit.mk)"
    ln -sfn "$dev_kit" "$out/ta_dev_kit"
}

# --- the TAs ----------------------------------------------------------------------------

use_sign_key() { # TA_SIGN_KEY as an absolute path, for the dev kit's make
    if [ -n "${TA_SIGN_KEY:-}" ]; then
        [ -f "$TA_SIGN_KEY" ] || die "TA_SIGN_KEY: no file $TA_SIGN_KEY"
        TA_SIGN_KEY=$(cd "$(dirname "$TA_SIGN_KEY")" && pwd)/$(basename "$TA_SIGN_KEY")
        export TA_SIGN_KEY
        say "signing with $TA_SIGN_KEY"
    else
        say "signing with the dev kit's default key (development only)"
    fi
}

build_ta() { # NAME: ta/NAME, built with the dev kit; prints its image's path
    local uuid image ta_flags
    read -r -a ta_flags <<<"${TA_FLAGS:-}"
    uuid=$(sed -n 's/^BINARY *= *//p' "$root/ta/$1/Makefile")
    image=$out/$1/$uuid.ta
    # The dev kit signs again only when the image is older than the key file: a key given
    # now may be older than an image signed with another one.
    rm -f "$image"
    say "TA $1 ($uuid)"
    make -C "$root/ta/$1" -j"$jobs" O="$out/$1" TA_DEV_KIT_DIR="$dev_kit" \
        CROSS_COMPILE="$cross" "${ta_flags[@]}" >&2
    [ -f "$image" ] || die "the dev kit made no $image"
    echo "$image"
}

find_dev_kit
use_sign_key
build_ta counter
build_ta sealing

#!/usr/bin/env bash
# Updates of a device on the QEMU machine: the TAs, then OP-TEE OS, then the older TAs put
# back, each between two boots over one data disk:
#
#   optee-machine/update.sh     (as root, after optee-machine/build.sh default and large)
#
#   boot 1  update-before     the default machine as built (its TAs are version 0): a fresh
#                             device seals a blob, rotates, seals another
#   boot 2  update-ta         both TAs rebuilt with CFG_TA_VERSION=1 in the initramfs: every
#                             blob as before, the watermark kept, counters above the old ones
#   boot 3  update-os         the same TAs under the large variant's OP-TEE OS (other
#                             settings, the same release): the storage opens, all as before
#   boot 4  update-downgrade  the version 0 TAs put back: OP-TEE refuses to load them
#   boot 5  update-restored   the version 1 TAs again: the device as before the downgrade
#
# Each boot runs guest/checks.sh's part of that name against guest/expected-<part>.txt, as
# optee-machine/boot.sh does. Everything goes to build-optee/update/. The TAs of version 1 are
# built with the default OP-TEE OS's dev kit (scripts/build-optee-ta.sh, its OS build
# cached).
#
# Environment: KEYSTOW_QEMU_TIMEOUT, seconds a boot may take (default 300).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

variant=update
# shellcheck source=optee-machine/steps.sh
. "$root/optee-machine/steps.sh"
# shellcheck source=optee-machine/machine.sh
. "$root/optee-machine/machine.sh"

timeout=${KEYSTOW_QEMU_TIMEOUT:-300}
default_dir=$(machine_dir_of "$root" default)
large_dir=$(machine_dir_of "$root" large)
check_machine "$default_dir" default
check_machine "$large_dir" large
work=$root/build-optee/update
ta_version=1

build_newer_tas() { # the two TAs at version 1, with the dev kit the machine's TAs came from
    local images
    images=$(TA_FLAGS="CFG_TA_VERSION=$ta_version" bash "$root/scripts/build-optee-ta.sh" "$work/ta" \
        2>"$work/build-optee-ta.log") || {
        tail -n 40 "$work/build-optee-ta.log" >&2
        die "scripts/build-optee-ta.sh failed (log above)"
    }
    mapfile -t newer_tas <<<"$images"
    [ ${#newer_tas[@]} -eq 2 ] || die "scripts/build-optee-ta.sh gave no two TAs"
}

# The machine's initramfs with the newer TAs in place of its own, as an update of the
# device's image would install them.
newer_initramfs() {
    local rootfs=$work/rootfs ta
    rm -rf "$rootfs"
    mkdir -p "$rootfs"
    gzip -dc "$default_dir/initrd.cpio.gz" | (cd "$rootfs" && cpio -idm --quiet)
    for ta in "${newer_tas[@]}"; do
        [ -e "$rootfs/usr/share/keystow-optee/ta/$(basename "$ta")" ] ||
            die "the machine has no TA $(basename "$ta") to update"
        cp "$ta" "$rootfs/usr/share/keystow-optee/ta/"
    done
    (cd "$rootfs" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0 | gzip -1) \
        >"$work/initrd-newer-tas.cpio.gz"
}

prepare() {
    rm -rf "$work"
    mkdir -p "$work"
    build_newer_tas
    newer_initramfs
    machine_device_tree "$default_dir/bios.bin" "$work/virt.dtb"
    new_data_disk "$work/data.img"
}

updates() {
    local older=$default_dir/initrd.cpio.gz newer=$work/initrd-newer-tas.cpio.gz
    checks_boot "$work" 1 update-before "$default_dir/bios.bin" "$default_dir/vmlinuz" "$older" ||
        die "boot 1 failed"
    checks_boot "$work" 2 update-ta "$default_dir/bios.bin" "$default_dir/vmlinuz" "$newer" ||
        die "boot 2 (the TAs updated) failed"
    checks_boot "$work" 3 update-os "$large_dir/bios.bin" "$default_dir/vmlinuz" "$newer" ||
        die "boot 3 (OP-TEE OS updated) failed"
    checks_boot "$work" 4 update-downgrade "$default_dir/bios.bin" "$default_dir/vmlinuz" "$older" ||
        die "boot 4 (the older TAs back) failed"
    checks_boot "$work" 5 update-restored "$default_dir/bios.bin" "$default_dir/vmlinuz" "$newer" ||
        die "boot 5 (the newer TAs again) failed"
    say "the TA update, the OP-TEE OS update and the refused downgrade behave as expected, 5 boots"
}

step "TAs at version $ta_version, a data disk" prepare
updates

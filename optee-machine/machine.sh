# shellcheck shell=bash
# Sourced by boot.sh, powercut.sh and update.sh: where build.sh put a variant's machine and
# how qemu-system-arm starts it. The caller sources steps.sh first (say, die).

# -smp 1: the boot stub starts one CPU. -nic none: else QEMU wants a network boot ROM that
# Debian's qemu-system-arm does not install.
# shellcheck disable=SC2054 # (virt,secure=on is one argument)
machine=(-machine virt,secure=on -cpu cortex-a15 -smp 1 -m 1024 -nic none)
kernel_addr=0x48400000 # the stub's NS_ENTRY
initrd_addr=0x4c000000

machine_dir_of() { # ROOT VARIANT: the directory build.sh wrote the variant's machine into
    if [ "$2" = default ]; then echo "$1/build-optee"; else echo "$1/build-optee/$2"; fi
}

check_machine() { # DIR: build.sh has built the machine in DIR
    local file
    for file in bios.bin initrd.cpio.gz vmlinuz; do
        [ -e "$1/$file" ] || die "no $1/$file: run optee-machine/build.sh ${variant:-} first"
    done
}

machine_device_tree() { # BIOS DTB: the device tree QEMU gives the machine
    qemu-system-arm "${machine[@]}" -bios "$1" -machine dumpdtb="$2" -nographic >/dev/null
}

new_data_disk() { # IMAGE: an empty ext4 data disk, as a fresh device has
    rm -f "$1"
    truncate -s 64M "$1"
    mkfs.ext4 -q -F -L keystow-data "$1"
}

# boot_device_tree DTB OUT INITRD BOOTARGS: DTB with the kernel's command line and, since with
# firmware in front QEMU does not tell the kernel about the initrd, where the initrd lies.
boot_device_tree() {
    local size
    size=$(stat -c %s "$3")
    cp "$1" "$2"
    fdtput -t s "$2" /chosen bootargs "$4"
    fdtput -t x "$2" /chosen linux,initrd-start "$initrd_addr"
    fdtput -t x "$2" /chosen linux,initrd-end "$(printf 0x%x $((initrd_addr + size)))"
}

# qemu_command BIOS DTB KERNEL INITRD DISK SECURE_LOG: sets qemu_cmd, the command that boots
# the machine once; the guest's console is QEMU's standard output, OP-TEE's goes to
# SECURE_LOG.
#
# The data disk is cached in the host's page cache (cache=writeback, QEMU's default, said so
# here because the power-cut campaign rests on it): the guest sees a disk with a volatile
# write cache and flushes it as it would an eMMC's. A SIGKILL of QEMU is then a power cut of
# the guest: what the guest had handed to the disk (QEMU's writes to the image, which the
# host's page cache keeps) stays; what it had not yet written out (its own page cache,
# requests not yet sent) is lost. The host's page cache survives the kill, so the disk never
# loses a write it acknowledged, flushed or not: a device whose storage can lose
# acknowledged writes that were never flushed is harsher than this.
qemu_command() {
    # shellcheck disable=SC2034 # (the caller runs it)
    qemu_cmd=(qemu-system-arm "${machine[@]}" -nographic -no-reboot
        -bios "$1" -dtb "$2"
        -device loader,file="$3",addr="$kernel_addr",force-raw=on
        -device loader,file="$4",addr="$initrd_addr",force-raw=on
        -drive if=none,file="$5",format=raw,cache=writeback,id=data
        -device virtio-blk-device,drive=data
        -serial stdio -serial file:"$6" -monitor none)
}

# shellcheck shell=bash
# Sourced by boot.sh, powercut.sh and update.sh: where build.sh put a variant's machine, how
# qemu-system-arm starts it, and a boot of the checks. The caller sources steps.sh first (say,
# die) and sets timeout (seconds a boot of the checks may take).

# -smp 1: the boot stub starts one CPU. -nic none: else QEMU wants a network boot ROM that
# Debian's qemu-system-arm does not install. The CPU is the variant's (variants.sh: cpu);
# update.sh boots only variants on the Cortex-A15.
# shellcheck disable=SC2054 # (virt,secure=on is one argument)
machine=(-machine virt,secure=on -smp 1 -m 1024 -nic none)
machine_cpu() { echo "${cpu:-cortex-a15}"; }
kernel_addr=0x48400000 # the stub's NS_ENTRY
initrd_addr=0x4c000000

machine_dir_of() { # ROOT VARIANT: the directory build.sh wrote the variant's machine into
    if [ "$2" = default ]; then echo "$1/build-optee"; else echo "$1/build-optee/$2"; fi
}

check_machine() { # DIR VARIANT: build.sh has built the variant's machine in DIR
    local file
    for file in bios.bin initrd.cpio.gz vmlinuz; do
        [ -e "$1/$file" ] || die "no $1/$file: run optee-machine/build.sh $2 first"
    done
}

machine_device_tree() { # BIOS DTB: the device tree QEMU gives the machine
    qemu-system-arm "${machine[@]}" -cpu "$(machine_cpu)" -bios "$1" -machine dumpdtb="$2" \
        -nographic >/dev/null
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
    qemu_cmd=(qemu-system-arm "${machine[@]}" -cpu "$(machine_cpu)" -nographic -no-reboot
        -bios "$1" -dtb "$2"
        -device loader,file="$3",addr="$kernel_addr",force-raw=on
        -device loader,file="$4",addr="$initrd_addr",force-raw=on
        -drive if=none,file="$5",format=raw,cache=writeback,id=data
        -device virtio-blk-device,drive=data
        -serial stdio -serial file:"$6" -monitor none)
}

# checks_boot DIR N PARTS BIOS KERNEL INITRD: boot N of the checks (guest/checks.sh, its parts
# PARTS joined by commas) over DIR/data.img, with DIR/virt.dtb; the guest's console on
# standard output and in DIR/boot<N>.console.log, OP-TEE's in DIR/boot<N>.secure.log. Fails
# unless the guest says every check passed and the machine powered off within $timeout s.
checks_boot() {
    local dir=$1 n=$2 parts=$3 start=$SECONDS rc
    boot_device_tree "$dir/virt.dtb" "$dir/boot$n.dtb" "$6" \
        "console=ttyAMA0 rdinit=/init panic=-1 quiet keystow.boot=$n keystow.checks=$parts"
    qemu_command "$4" "$dir/boot$n.dtb" "$5" "$6" "$dir/data.img" "$dir/boot$n.secure.log"
    say "boot $n: $parts"
    set +e
    timeout "${timeout:?}" "${qemu_cmd[@]}" </dev/null | tee "$dir/boot$n.console.log"
    rc=${PIPESTATUS[0]}
    set -e
    say "boot $n: QEMU exited with $rc after $((SECONDS - start)) s"
    if [ "$rc" -eq 124 ]; then
        say "boot $n: no power-off within $timeout s" >&2
    elif [ "$rc" -eq 0 ] && passed_console "$dir" "$n"; then
        return 0
    fi
    say "OP-TEE's console (the last 30 lines of $dir/boot$n.secure.log):" >&2
    tail -n 30 "$dir/boot$n.secure.log" >&2 || true
    return 1
}

passed_console() { # DIR N: boot N's console says every check passed, then the power-off
    local console=$1/boot$2.console.txt
    tr -d '\r' <"$1/boot$2.console.log" >"$console"
    if ! grep -qxF "keystow-optee boot $2: every check passed" "$console"; then
        say "boot $2: not every check passed" >&2
        return 1
    fi
    # Powered off by /init, not reset after a panic (with -no-reboot, QEMU exits 0 then too).
    if ! tail -n 1 "$console" | grep -qE '^\[ *[0-9]+\.[0-9]+\] reboot: Power down$'; then
        say "boot $2: the kernel did not end with its power-off line" >&2
        return 1
    fi
}

#!/usr/bin/env bash
# Runs the checks on the QEMU machine optee-machine/build.sh built for a variant: first the
# comparison they rest on (test-match.sh) and, for the variants that say so (variants.sh),
# the same checks against the emulated secure world (emulator-checks.sh, on a build of its
# own in build-optee/emulator-build/); then boots the machine one to four times over one
# data disk.
#
#   optee-machine/boot.sh [VARIANT]   (VARIANT one of variants.sh's, default: default)
#
# Each boot runs the parts of guest/checks.sh its variant names (variants.sh), each
# comparing what the programs print with guest/expected-<part>.txt. The guest's console is
# printed as it runs. Exit status 0 only if every boot ends with "keystow-optee boot N:
# every check passed" and QEMU powered off by itself each time; a boot that takes longer
# than the variant's time limit or $KEYSTOW_QEMU_TIMEOUT seconds fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
here=$root/optee-machine

# shellcheck source=scripts/lib/install.sh
. "$root/scripts/lib/install.sh"
# shellcheck source=optee-machine/steps.sh
. "$root/optee-machine/steps.sh"
# shellcheck source=optee-machine/machine.sh
. "$root/optee-machine/machine.sh"
# shellcheck source=optee-machine/variants.sh
. "$root/optee-machine/variants.sh"

variant=${1:-default}
out=$root/build-optee
variant_or_usage "$variant"
timeout=${KEYSTOW_QEMU_TIMEOUT:-$boot_timeout}
machine_dir=$(machine_dir_of "$root" "$variant")
check_machine "$machine_dir" "$variant"

check_comparison() {
    bash "$here/test-match.sh" >"$out/test-match.log" 2>&1 || {
        cat "$out/test-match.log"
        die "optee-machine/guest/match.awk does not compare as it should"
    }
}

# The emulated secure world gets a build of its own: the programs, keystow-teed and the TA
# modules, as scripts/run.sh builds them.
check_emulated_world() {
    if [ "$emulator_checks" != yes ]; then
        say "the emulated secure world runs the default variant's checks only"
        return
    fi
    local build=$out/emulator-build
    ci_install cmake g++ make pkg-config libfmt-dev libssl-dev busybox
    { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYSTOW_BUILD_TESTS=OFF \
        -DKEYSTOW_BUILD_HOSTILE_CLIENT=OFF && cmake --build "$build" -j"$(nproc)"; } \
        >"$out/emulator-build.log" 2>&1 || {
        tail -n 40 "$out/emulator-build.log"
        die "the emulated secure world does not build (log above)"
    }
    bash "$here/emulator-checks.sh" "$build" >"$out/emulator-checks.log" 2>&1 || {
        cat "$out/emulator-checks.log"
        die "the checks fail against the emulated secure world: see above"
    }
    say "the same checks pass against the emulated secure world (log: $out/emulator-checks.log)"
}

prepare_machine() { # its device tree, and the data disk: empty at the first boot
    machine_device_tree "$machine_dir/bios.bin" "$machine_dir/virt.dtb"
    new_data_disk "$machine_dir/data.img"
}

boot_all() { # each boot of $boots in turn, up to the first that fails
    local parts n=0
    for parts in $boots; do
        n=$((n + 1))
        checks_boot "$machine_dir" $n "$parts" "$machine_dir/bios.bin" "$machine_dir/vmlinuz" \
            "$machine_dir/initrd.cpio.gz" || die "boot $n failed"
    done
    say "keystow and bumpcheck pass every check on OP-TEE under qemu-system-arm, $n boot(s): $boots"
}

step "the comparison" check_comparison
step "emulated secure world" check_emulated_world
step "device tree and data disk" prepare_machine
boot_all

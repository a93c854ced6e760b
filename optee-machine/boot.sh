#!/usr/bin/env bash
# Runs the checks on the QEMU machine optee-machine/build.sh built for a variant: first the
# comparison they rest on (test-match.sh) and, for the default variant when build/ holds a
# host build, the same checks against the emulated secure world (emulator-checks.sh); then
# boots the machine one to four times over one data disk.
#
#   optee-machine/boot.sh [VARIANT]   (VARIANT as in .ci/stages/optee.sh, default: default)
#
# Each boot runs the parts of guest/checks.sh its variant names (below), each comparing what
# the programs print with guest/expected-<part>.txt. The guest's console is printed as it
# runs. Exit status 0 only if every boot ends with "keystow-optee boot N: every check
# passed" and QEMU powered off by itself each time; a boot that takes longer than
# $KEYSTOW_QEMU_TIMEOUT seconds (default 300, large 1200) fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
here=$root/optee-machine

# shellcheck source=optee-machine/steps.sh
. "$root/optee-machine/steps.sh"
# shellcheck source=optee-machine/machine.sh
. "$root/optee-machine/machine.sh"

variant=${1:-default}
out=$root/build-optee
# Per variant, the parts checks.sh runs in each boot (boot N: the Nth word, parts joined by
# commas).
case $variant in
default) boots="boot1,limit,hostile boot2,rollback-prepare rollback-reefs" ;;
rpmb) boots="boot1,storage-rpmb boot2,rollback-prepare rollback-rpmb" ;;
rpmb-integrity) boots="boot1 boot2,rollback-prepare rollback-rpmb-integrity rollback-recover" ;;
large) boots="large" ;;
debian) boots="boot1 boot2" ;;
*) echo "usage: $0 [default|rpmb|rpmb-integrity|large|debian]" >&2; exit 2 ;;
esac
# 64 MiB each way takes about 35 s under QEMU on an idle machine; more on a busy one.
default_timeout=300
[ "$variant" != large ] || default_timeout=1200
timeout=${KEYSTOW_QEMU_TIMEOUT:-$default_timeout}
machine_dir=$(machine_dir_of "$root" "$variant")
check_machine "$machine_dir" "$variant"

check_comparison() {
    bash "$here/test-match.sh" >"$out/test-match.log" 2>&1 || {
        cat "$out/test-match.log"
        die "optee-machine/guest/match.awk does not compare as it should"
    }
}

check_emulated_world() {
    if [ "$variant" != default ]; then
        say "the emulated secure world runs the default variant's checks only"
    elif [ -x "$root/build/emulator/keystow-teed" ]; then
        bash "$here/emulator-checks.sh" "$root/build" >"$out/emulator-checks.log" 2>&1 || {
            cat "$out/emulator-checks.log"
            die "the checks fail against the emulated secure world (build/): see above"
        }
        say "the same checks pass against the emulated secure world (log: $out/emulator-checks.log)"
    else
        say "no host build in build/: the checks are not run against the emulated secure world"
    fi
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

#!/usr/bin/env bash
# CI: keystow and bumpcheck on a real OP-TEE secure world, under qemu-system-arm.
#
#   .ci/stages/optee.sh [VARIANT]   (as root on Debian 12 amd64; builds into build-optee/)
#
# VARIANT is the configuration a device could ship (default: default); each runs only what
# it adds to the default one:
#   default  REE FS secure storage, 8 page tables (OP-TEE's QEMU build): every check across
#            a reboot, the largest file it seals and the first it refuses, and the rollback
#            of the secure storage (a third boot), which this storage cannot detect.
#   rpmb     CFG_RPMB_FS=y with OP-TEE's test key, REE FS integrity not kept in RPMB (the
#            setting ta/README.md recommends), tee-supplicant emulating the RPMB partition in
#            a file on the data disk (optee-machine/patches/, test machines only): every check
#            across a reboot, the sealing TA's counters shown in RPMB, and the rollback.
#   rpmb-integrity  the same with OP-TEE's REE FS integrity kept in RPMB (its default) and
#            CFG_SECSTOR_TA=n: the rollback fails closed.
#   large    CFG_WITH_LPAE=y, page tables made per TA, a larger core heap: 16 MiB and 64 MiB
#            sealed and unsealed byte for byte (one boot).
#   debian   the default OP-TEE with Debian 12's own client (libteec1 and tee-supplicant
#            3.19.0) and programs built against its optee-client-dev, which has no teec.pc:
#            every check across a reboot.
#
# optee-machine/build.sh builds the variant's machine (OP-TEE OS and the TAs, Debian's armmp
# kernel with the TEE modules, optee_client, the programs, an initramfs), or takes its parts
# from the cache. optee-machine/boot.sh then boots it one to four times over one data disk
# (an ext4 image holding tee-supplicant's secure storage and the files the checks keep):
# boot 1 is a fresh device, boot 2 the same device after a restart, boot 3 the same device
# after its secure storage was put back as it was during boot 2, boot 4 (rpmb-integrity)
# with the newest storage again. Inside, optee-machine/guest/checks.sh runs the programs and
# compares what they print with optee-machine/guest/expected-<part>.txt, line for line.
#
# When build/ holds a host build (the native stage of .ci/run makes one), the default
# variant first runs the same checks against the emulated secure world
# (optee-machine/emulator-checks.sh).
#
# Environment:
#   OPTEE_SOURCES, KEYSTOW_CACHE  the pinned sources and the cache (scripts/lib/optee-cache.sh).
#   KEYSTOW_QEMU_TIMEOUT  seconds one boot may take (default 300; 1200 for large).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/optee-machine/build.sh" "$@"
bash "$root/optee-machine/boot.sh" "$@"

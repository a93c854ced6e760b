#!/usr/bin/env bash
# CI: keystow and bumpcheck on a real OP-TEE secure world, under qemu-system-arm.
#
#   .ci/stages/optee.sh [VARIANT]   (as root on Debian 12 amd64; builds into build-optee/)
#
# VARIANT is a configuration a device could ship (default: default), one of those
# optee-machine/variants.sh defines with what each checks beyond the default one: default
# (REE FS), rpmb (the counters in RPMB, as INTEGRATING.md recommends), rpmb-integrity
# (OP-TEE's REE FS integrity in RPMB too), large (16 and 64 MiB files), debian (Debian 12's
# own TEE client), ce (an ARMv8-A CPU, OP-TEE on its crypto extensions).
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
# The default variant first runs the same checks against the emulated secure world, on a
# build of its own (optee-machine/emulator-checks.sh).
#
# Environment:
#   OPTEE_SOURCES, KEYSTOW_CACHE  the pinned sources and the cache (scripts/lib/optee-cache.sh).
#   KEYSTOW_QEMU_TIMEOUT  seconds one boot may take (default: the variant's limit).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/optee-machine/build.sh" "$@"
bash "$root/optee-machine/boot.sh" "$@"

#!/usr/bin/env bash
# CI: power cuts on the OP-TEE machine, a short sample with a fixed seed: 3 cuts on REE FS
# (the default variant) and 3 with the counters in RPMB (rpmb), each over a fresh data disk.
#
#   .ci/stages/optee-powercut.sh   (as root, after the optee stages of default and rpmb built
#                                   their machines)
#
# optee-machine/powercut.sh boots the machine, lets keystow and bumpcheck run in a loop, kills
# QEMU at a delay drawn from the seed and boots again; after each cut the guest prints what it
# kept and optee-machine/powercut-check.py compares it with every acknowledgement before: every
# acknowledged blob unseals, a voided one stays void, an interrupted seal or rotate is all done
# or not at all, no counter is issued twice, the watermark never goes down, the device works,
# temporaries do not pile up. Any violation fails the stage. The cuts fall within the first
# KEYSTOW_POWERCUT_WINDOW seconds (8 here) of each loop, to keep the stage short; RELIABILITY.md
# ("Power cuts on OP-TEE") has the long campaigns.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export KEYSTOW_POWERCUT_WINDOW=${KEYSTOW_POWERCUT_WINDOW:-8}
status=0
for variant in default rpmb; do
    bash "$root/optee-machine/powercut.sh" "$variant" 3 1 || status=1
done
exit $status

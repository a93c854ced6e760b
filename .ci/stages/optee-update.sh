#!/usr/bin/env bash
# CI: updates of a device on the OP-TEE machine (optee-machine/update.sh), over one data disk:
# the TAs rebuilt at a higher version (CFG_TA_VERSION=1): every blob unseals as before, the
# watermark stays, the counters go on above every old one; OP-TEE OS built with other settings
# (the large variant's) under the same storage: it opens, all as before; the older TAs put back:
# OP-TEE refuses to load them (its TA version database), and every command prints the one
# expected error line; the newer TAs again: the device as before.
#
#   .ci/stages/optee-update.sh   (as root, after the optee stages of default and large)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/optee-machine/update.sh"

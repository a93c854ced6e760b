#!/usr/bin/env bash
# Builds everything, starts the emulated secure world if none is running, and runs the
# demo client and keystow's self-test against it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null

# The secure world keeps running afterwards, as a device's does; its state (the sealing
# TA's root key) persists in its state directory. Status 3: one is already listening.
status=0
"$root/build/emulator/keystow-teed" --background || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 3 ]; then
  echo "could not start the emulated secure world (status $status)" >&2
  exit "$status"
fi

"$root/build/bumpcheck/bumpcheck"
"$root/build/keystow/keystow" selftest

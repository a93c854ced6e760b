#!/usr/bin/env bash
# Builds everything, starts the emulated secure world if none is running, and runs the
# demo client and keystow's self-test against it. Meant for root: started by another user,
# it starts itself again through sudo where there is sudo (a fresh Debian 12 system used as
# root often has none), and otherwise goes on as that user.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null; then
  exec sudo -- bash "$root/scripts/run.sh" "$@"
fi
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

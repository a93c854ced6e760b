#!/usr/bin/env bash
# Builds the project and runs the whole test suite. Meant for root: started by another user,
# it starts itself again through sudo where there is sudo (a fresh Debian 12 system used as
# root often has none), and otherwise goes on as that user.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null; then
  exec sudo -- bash "$root/scripts/test.sh" "$@"
fi
"$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure -j"$(nproc)"

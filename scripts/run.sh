#!/usr/bin/env bash
# The quick start, for any user: builds keystow, bumpcheck, the emulated secure world and its
# TAs (not the tests) in build-run/, installs them into ~/.local, starts this user's own
# secure world if none is running, and runs bumpcheck and keystow's self-test against it.
# Only the installation of missing Debian packages runs as root (through sudo for a user who
# has it); the build, the installed files and the secure world belong to the user who runs it.
# The last line says where keystow is and whether that is on PATH.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib/install.sh
. "$root/scripts/lib/install.sh"

say() { echo "run.sh: $*" >&2; }

ci_install_via_sudo cmake g++ make pkg-config libfmt-dev libssl-dev

prefix=${HOME:?run.sh installs into \$HOME/.local: HOME is not set}/.local
build=$root/build-run
# A build directory of its own, without the tests, so that scripts/test.sh's build/ is never
# configured again. Installed outside the system's directories, the programs find the
# emulator's libteec beside them ($ORIGIN/../lib).
say "building keystow, bumpcheck, the emulated secure world and its TAs in $build"
# shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYSTOW_BUILD_TESTS=OFF \
    -DKEYSTOW_BUILD_HOSTILE_CLIENT=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DKEYSTOW_INSTALL_RUNPATH='$ORIGIN/../lib' >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
say "installing them into $prefix"
for component in programs emulator; do
    cmake --install "$build" --component "$component" >/dev/null
done

# This user's secure world, on this user's socket with this user's state directory
# (README.md, "The emulated secure world"). It keeps running afterwards, as a device's does,
# and lets go of this script's output: its log goes to its state directory.
"$prefix/bin/keystow-teed-start"

"$prefix/bin/bumpcheck"
"$prefix/bin/keystow" selftest

bin=$prefix/bin
case ":$PATH:" in
*":$bin:"*) echo "run.sh: keystow is in $bin, on your PATH" ;;
*) echo "run.sh: keystow is in $bin, not on your PATH yet: export PATH=\"$bin:\$PATH\"" ;;
esac

#!/usr/bin/env bash
# Runs the checks the QEMU machine runs (optee-machine/guest/checks.sh, both boots, the same
# expected files) against the emulated secure world of a host build, with busybox's sh and
# tools as in the machine:
#
#   optee-machine/emulator-checks.sh [BUILD_DIR]      default: build/
#
# A private keystow-teed plays the device: started without TAs for the checks of a device
# that lacks them; "installing" the TAs, at the start of each boot but for those first
# checks, starts it again with the build's TA modules, over the same state directory. Where the emulator and OP-TEE answer
# alike, the expected files hold for both; optee-machine/boot.sh runs this before booting.
# Needs busybox (Debian package busybox).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
for file in keystow/keystow bumpcheck/bumpcheck emulator/keystow-teed; do
    [ -x "$build/$file" ] || { echo "no $build/$file: build the project first" >&2; exit 1; }
done
command -v busybox >/dev/null || { echo "busybox is needed (apt-get install busybox)" >&2; exit 1; }

world=$(mktemp -d /tmp/keystow-emulator-checks.XXXXXX)
chmod 700 "$world"
trap 'kill "$(cat "$world/pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$world"' EXIT
mkdir -p "$world/bin" "$world/share" "$world/data" "$world/no-tas"
chmod 700 "$world/no-tas"
ln -s "$build/keystow/keystow" "$world/bin/keystow"
ln -s "$build/bumpcheck/bumpcheck" "$world/bin/bumpcheck"
cp "$root"/optee-machine/guest/{checks.sh,match.awk,expected-boot1.txt,expected-boot2.txt} \
    "$world/share/"

# start-daemon [--ta-dir DIR]: (re)starts the private daemon; its output goes to a file (it
# would keep the pipe to tee open).
cat >"$world/start-daemon" <<SCRIPT
#!/bin/sh
if [ -f "$world/pid" ]; then
    pid=\$(cat "$world/pid")
    kill "\$pid"
    while kill -0 "\$pid" 2>/dev/null; do sleep 0.05; done
fi
exec "$build/emulator/keystow-teed" --socket "$world/run/socket" --state-dir "$world/state" \\
    --pidfile "$world/pid" --background "\$@" </dev/null >>"$world/daemon.log" 2>&1
SCRIPT
chmod 755 "$world/start-daemon"
export KEYSTOW_TEE_SOCKET=$world/run/socket
export KEYSTOW_CHECKS_SHARE=$world/share KEYSTOW_CHECKS_WORK=$world/data
export KEYSTOW_CHECKS_TA_DIR=$world/unused
export KEYSTOW_CHECKS_INSTALL_TAS=$world/start-daemon
export PATH=$world/bin:$PATH

status=0
"$world/start-daemon" --ta-dir "$world/no-tas"
# Each boot installs the TAs: here, the daemon restarts with them.
for boot in 1 2; do
    busybox sh "$world/share/checks.sh" "$boot" | tee "$world/boot$boot.log"
    grep -qxF "keystow-optee boot $boot: every check passed" "$world/boot$boot.log" || status=1
done
[ -s "$world/daemon.log" ] && sed 's/^/keystow-teed: /' "$world/daemon.log"
exit $status

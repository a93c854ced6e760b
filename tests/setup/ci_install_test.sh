#!/usr/bin/env bash
# ci_install (scripts/lib/install.sh) against a stand-in dpkg database: a machine whose
# architecture is amd64, with some packages installed for armhf only. dpkg-query answers as
# Debian's does: a bare name for any architecture installed, name:arch exactly, name:all for
# an Architecture: all package. apt-get records what it is asked to install.
#
#   ci_install_test.sh scripts/lib/install.sh
set -euo pipefail
common=$(cd "$(dirname "${1:?usage: ci_install_test.sh INSTALL_SH}")" && pwd)/$(basename "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/keystow-ci-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# Installed: name:arch, one a line.
cat >"$work/installed" <<'LIST'
libfmt-dev:armhf
libc6:armhf
g++:amd64
cmake-data:all
LIST

cat >"$work/bin/dpkg" <<'TOOL'
#!/bin/sh
[ "$1" = --print-architecture ] && { echo amd64; exit 0; }
exit 2
TOOL
cat >"$work/bin/dpkg-query" <<'TOOL'
#!/bin/sh
# dpkg-query -W -f=FORMAT PACKAGE: prints the status of each installed match.
package=$(eval echo "\${$#}")
case $package in
    *:*) matches=$(grep -Fx -- "$package" "$FAKE_INSTALLED") ;;
    *) matches=$(awk -F: -v name="$package" '$1 == name' "$FAKE_INSTALLED") ;;
esac
[ -n "$matches" ] || { echo "dpkg-query: no packages found matching $package" >&2; exit 1; }
for _ in $matches; do printf 'install ok installed\n'; done
TOOL
cat >"$work/bin/apt-get" <<'TOOL'
#!/bin/sh
echo "$*" >>"$FAKE_APT_LOG"
TOOL
cat >"$work/bin/id" <<'TOOL'
#!/bin/sh
echo "$FAKE_UID"
TOOL
# sudo as root would: records that it was used, then runs the command (as the same user, which
# the stand-in tools do not mind); FAKE_SUDO_FAILS=1 refuses, as sudo does for a user not in
# sudoers.
cat >"$work/bin/sudo" <<'TOOL'
#!/bin/sh
echo "sudo" >>"$FAKE_APT_LOG"
[ "${FAKE_SUDO_FAILS:-0}" = 1 ] && { echo "sudo: not allowed" >&2; exit 1; }
exec "$@"
TOOL
chmod +x "$work/bin/"*

failures=0
# check NAME UID EXPECTED_STATUS EXPECTED_INSTALL PACKAGE...: ci_install PACKAGE... (or the
# function in $function) must return EXPECTED_STATUS and ask apt-get to install exactly
# EXPECTED_INSTALL ("" for nothing).
check() {
    local name=$1 uid=$2 want_status=$3 want_install=$4 status=0 installed
    shift 4
    : >"$work/apt.log"
    (
        export PATH="$work/bin:$PATH" FAKE_INSTALLED="$work/installed"
        export FAKE_APT_LOG="$work/apt.log" FAKE_UID="$uid"
        # shellcheck source=scripts/lib/install.sh
        . "$common"
        "${function:-ci_install}" "$@"
    ) 2>"$work/stderr" || status=$?
    installed=$(sed -n 's/^install -y -qq --no-install-recommends //p' "$work/apt.log")
    if [ "$status" -ne "$want_status" ] || [ "$installed" != "$want_install" ]; then
        echo "FAIL $name: status $status (expected $want_status)," \
            "installed [$installed] (expected [$want_install])"
        sed 's/^/  /' "$work/stderr"
        failures=$((failures + 1))
    fi
}

check "native missing beside the armhf one" 0 0 "libfmt-dev" libfmt-dev
check "armhf asked and installed" 0 0 "" libfmt-dev:armhf libc6:armhf
check "native installed" 0 0 "" g++ g++:amd64
check "Architecture: all installed" 0 0 "" cmake-data
check "exact architecture missing" 0 0 "g++:armhf" g++:armhf
check "not installed at all" 0 0 "libgtest-dev" libgtest-dev
check "only the missing ones, in order" 0 0 "libfmt-dev libssl-dev:armhf" \
    g++ libfmt-dev cmake-data libssl-dev:armhf libc6:armhf
check "not root: names them, installs nothing" 1000 1 "" libfmt-dev
if ! grep -q "sudo apt-get install libfmt-dev$" "$work/stderr"; then
    echo "FAIL not root: the install line does not name libfmt-dev"
    failures=$((failures + 1))
fi

# ci_install_via_sudo, for the scripts any user runs: root installs as ci_install does, another
# user through sudo, and the packages are named when sudo refuses.
function=ci_install_via_sudo check "via sudo, as root: no sudo" 0 0 "libfmt-dev" libfmt-dev
if grep -qx sudo "$work/apt.log"; then
    echo "FAIL via sudo, as root: sudo was used"
    failures=$((failures + 1))
fi
function=ci_install_via_sudo check "via sudo, nothing missing" 1000 0 "" g++ cmake-data
function=ci_install_via_sudo check "via sudo, not root: the missing ones through sudo" 1000 0 \
    "libgtest-dev" g++ libgtest-dev
if ! grep -qx sudo "$work/apt.log"; then
    echo "FAIL via sudo, not root: apt-get ran without sudo"
    failures=$((failures + 1))
fi
FAKE_SUDO_FAILS=1 function=ci_install_via_sudo check "via sudo, refused: names them" 1000 1 "" libgtest-dev
if ! grep -q "missing Debian packages: libgtest-dev$" "$work/stderr"; then
    echo "FAIL via sudo, refused: libgtest-dev is not named"
    failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "ci_install: every case passed"

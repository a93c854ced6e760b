#!/usr/bin/env bash
# CI: README.md's quick start as a newcomer meets it, once as root and once as an ordinary
# user: scripts/run.sh through a pipe (| tee), which must end when run.sh does, then the
# README's round trip as printed, each command's output compared with the README's lines,
# and the README's uninstalling (.ci/stages/quickstart-user.sh). run.sh builds only the
# programs, the emulated secure world and its TAs (build-run/ of each clone), so each user's
# run costs one such build. The ordinary user then runs the README's second command,
# scripts/test.sh, the whole test suite (one more build, of everything).
#
# Root works in this clone, with root's own secure world (/run/keystow-tee, /var/lib/keystow-tee)
# and ~/.local. The ordinary user, keystow-newcomer, is made here (useradd, a home of its own),
# gets its own copy of the clone's files and needs no sudo: the packages are installed first.
# Each user's run has a PID namespace of its own, so that the secure world run.sh leaves
# running, as it would for a user, ends with it; the user and its home are removed afterwards.
# As root on Debian 12.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib/install.sh
. "$root/scripts/lib/install.sh"

[ "$(id -u)" -eq 0 ] || { echo "quickstart.sh runs as root (it makes a user)" >&2; exit 1; }
# What run.sh and scripts/test.sh install themselves, installed here so that the ordinary
# user needs no sudo.
ci_install cmake g++ make pkg-config libfmt-dev libssl-dev libgtest-dev git passwd util-linux

user=keystow-newcomer
work=$(mktemp -d /tmp/keystow-quickstart.XXXXXX)
chmod 0755 "$work"
remove_user() {
    if id "$user" >/dev/null 2>&1; then
        rm -rf "/tmp/keystow-tee-$(id -u "$user")"
        userdel -r "$user" 2>/dev/null || true
    fi
}
trap 'remove_user; rm -rf "$work"' EXIT

# isolated COMMAND...: COMMAND in a PID namespace of its own; whatever it leaves running
# ends with it. The namespace's first process is a shell, which reaps what is orphaned there
# (the detached secure world once stopped), as init does.
isolated() {
    # shellcheck disable=SC2016 # expanded by the namespace's shell
    unshare --pid --fork --mount-proc --kill-child bash -c '"$@"; exit $?' bash "$@"
}

start=$SECONDS
isolated bash "$root/.ci/stages/quickstart-user.sh" "$root" "$work/root"
echo "quickstart: root's run took $((SECONDS - start)) s"

remove_user
useradd --create-home --shell /bin/bash "$user"
home=$(getent passwd "$user" | cut -d: -f6)
# The clone's files as git knows them (not its build directories), the user's own.
mkdir "$home/keystow"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
    tar --null --files-from=- --ignore-failed-read -cf -) | tar -C "$home/keystow" -xf -
chown -R "$user:" "$home/keystow"
mkdir "$work/user"
chown "$user:" "$work/user"

start=$SECONDS
isolated runuser --login "$user" -c \
    "bash ~/keystow/.ci/stages/quickstart-user.sh ~/keystow '$work/user'"
echo "quickstart: $user's run took $((SECONDS - start)) s"

# The README's second command, the whole test suite, as the same user (the tests that need
# root skip themselves). As root it is the stage before this one.
start=$SECONDS
if ! isolated runuser --login "$user" -c "cd ~/keystow && bash scripts/test.sh" >"$work/test.log" 2>&1; then
    tail -n 60 "$work/test.log"
    echo "quickstart: scripts/test.sh failed for $user (the end of its output above)" >&2
    exit 1
fi
grep -E '^[0-9]+% tests passed' "$work/test.log" | sed "s/^/quickstart ($user): scripts\/test.sh: /"
echo "quickstart: $user's scripts/test.sh took $((SECONDS - start)) s"

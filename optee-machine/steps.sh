# shellcheck shell=bash
# Sourced by build.sh and boot.sh: how they speak, fail and time their named steps. $variant
# is the caller's.

say() { echo "optee-machine${variant:+ ($variant)}: $*"; }
die() { say "$*" >&2; exit 1; }

step() { # NAME FUNCTION: runs FUNCTION, then says how long it took
    local start=$SECONDS
    "$2"
    say "$1: $((SECONDS - start)) s"
}

# shellcheck shell=bash
# Shared by the CI stages (.ci/stages/), the developer scripts, optee-machine/build.sh and
# bench/run.sh (sourced, not run): package installation and binfmt_misc set-up for a fresh
# Debian 12 machine, each a no-op when already done.

# ci_install PACKAGE...: installs the Debian packages that are missing (name or name:arch).
# A bare name means the machine's own architecture (or "all"), as apt-get reads it: asked
# for a bare name, dpkg-query answers for any architecture installed, so libfmt-dev:armhf
# would pass for the native libfmt-dev a host build needs.
# Not root, it names them and returns 1: the caller decides whether that stops it.
ci_install() {
    local missing
    mapfile -t missing < <(ci_missing "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing Debian packages: ${missing[*]}" >&2
        echo "run this as root, or install them with: sudo apt-get install ${missing[*]}" >&2
        return 1
    fi
    echo "installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq || return
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# ci_install_via_sudo PACKAGE...: for a script any user runs (scripts/run.sh): installs the
# missing packages as root, or through sudo for a user who has it (sudo asks for the password
# as usual); only the installation runs as root. Otherwise, or when sudo fails, it names them
# and returns 1.
ci_install_via_sudo() {
    local missing
    mapfile -t missing < <(ci_missing "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    [ "$(id -u)" -eq 0 ] && { ci_install "${missing[@]}"; return; }
    if command -v sudo >/dev/null; then
        echo "installing through sudo: ${missing[*]}" >&2
        # shellcheck disable=SC2016 # expanded by the shell sudo starts
        sudo env DEBIAN_FRONTEND=noninteractive sh -c \
            'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@" >/dev/null' \
            sh "${missing[@]}" && return 0
    fi
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "install them as root (apt-get install ${missing[*]}), then run this again" >&2
    return 1
}

# ci_missing PACKAGE...: prints those of the packages that are not installed, one a line.
ci_missing() {
    local package native
    native=$(dpkg --print-architecture)
    for package in "$@"; do
        ci_installed "$package" "$native" || echo "$package"
    done
}

# ci_installed PACKAGE NATIVE_ARCH: whether PACKAGE is installed, name:arch exactly, a bare
# name for NATIVE_ARCH or, for an Architecture: all package such as cmake-data, for "all".
ci_installed() {
    local package=$1 native=$2 candidate candidates
    case $package in
        *:*) candidates=("$package") ;;
        *) candidates=("$package:$native" "$package:all") ;;
    esac
    for candidate in "${candidates[@]}"; do
        if dpkg-query -W -f='${Status}\n' "$candidate" 2>/dev/null | grep -q 'install ok installed'; then
            return 0
        fi
    done
    return 1
}

# ci_add_armhf: lets apt install armhf packages next to the host's (multiarch).
ci_add_armhf() {
    dpkg --print-foreign-architectures | grep -qx armhf && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "armhf is not a dpkg architecture here; as root: dpkg --add-architecture armhf" >&2
        return 1
    fi
    dpkg --add-architecture armhf
}

# ci_enable_arm_binfmt: armhf programs run when exec'd directly (the tests start keystow,
# bumpcheck and keystow-teed themselves), through qemu-arm registered with binfmt_misc.
# Needs qemu-user-binfmt and the armhf dynamic loader (libc6:armhf).
ci_enable_arm_binfmt() {
    local misc=/proc/sys/fs/binfmt_misc
    if [ ! -e "$misc/status" ]; then
        mount -t binfmt_misc binfmt_misc "$misc" 2>/dev/null || true
    fi
    if [ ! -e "$misc/qemu-arm" ]; then
        update-binfmts --import qemu-arm >/dev/null 2>&1 || true
        update-binfmts --enable qemu-arm >/dev/null 2>&1 || true
    fi
    # The proof: the armhf dynamic loader, run like any program.
    if ! /lib/ld-linux-armhf.so.3 --version >/dev/null 2>&1; then
        echo "armhf programs cannot be run directly here: binfmt_misc is not available" \
            "(${misc} not mountable, or qemu-arm not registered)." >&2
        echo "The tests exec the armhf keystow, bumpcheck and keystow-teed themselves and need it." >&2
        return 1
    fi
}

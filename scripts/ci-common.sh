# Shared by the scripts/ci-*.sh scripts, scripts/install-deps.sh and bench/run.sh (sourced,
# not run): package installation and binfmt_misc set-up for a fresh Debian 12 machine, each a
# no-op when already done.

# ci_install PACKAGE...: installs the Debian packages that are missing (name or name:arch).
# Not root, it names them and returns 1: the caller decides whether that stops it.
ci_install() {
    local missing=() package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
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

#!/usr/bin/env bash
# CI: keystow and bumpcheck on a real OP-TEE secure world, under qemu-system-arm.
#
#   .ci/stages/optee.sh [VARIANT]   (as root on Debian 12 amd64; builds into build-optee/)
#
# VARIANT is the configuration a device could ship (default: default); each runs only what
# it adds to the default one:
#   default  REE FS secure storage, 8 page tables (OP-TEE's QEMU build): every check across
#            a reboot, the largest file it seals and the first it refuses, and the rollback
#            of the secure storage (a third boot), which this storage cannot detect.
#   rpmb     CFG_RPMB_FS=y with OP-TEE's test key, REE FS integrity not kept in RPMB (the
#            setting ta/README.md recommends), tee-supplicant emulating the RPMB partition in
#            a file on the data disk (optee-machine/patches/, test machines only): every check
#            across a reboot, the sealing TA's counters shown in RPMB, and the rollback.
#   rpmb-integrity  the same with OP-TEE's REE FS integrity kept in RPMB (its default) and
#            CFG_SECSTOR_TA=n: the rollback fails closed.
#   large    CFG_WITH_LPAE=y, page tables made per TA, a larger core heap: 16 MiB and 64 MiB
#            sealed and unsealed byte for byte (one boot).
#   debian   the default OP-TEE with Debian 12's own client (libteec1 and tee-supplicant
#            3.19.0) and programs built against its optee-client-dev, which has no teec.pc:
#            every check across a reboot.
#
# Builds, or takes from the cache, everything a 32-bit ARM device with OP-TEE would have:
#  - OP-TEE OS 4.10.0 for QEMU's virt machine and its TA dev kit (scripts/build-optee-ta.sh),
#    and a boot stub in front of it (optee-machine/boot-stub.S) as the machine's firmware;
#  - Debian's current armmp kernel (its ABI asked from apt at run time: Debian bumps it with
#    security updates and drops the old packages), its virtio and ext4 modules, and the TEE
#    modules tee.ko and optee.ko, built for it (optee-machine/build-tee-modules.sh);
#  - optee_client 4.10.0: libteec, teec.pc, tee-supplicant (optee-machine/build-optee-client.sh);
#  - keystow and bumpcheck in system mode, cross built against that libteec in a sysroot of
#    Debian's armhf packages, which also give the machine its C library (the programs link
#    the C++ run-time and {fmt} in); the two TAs, built with the dev kit;
#  - a busybox initramfs with all of it (optee-machine/guest/).
# Each OP-TEE OS variant is built once into the cache; the kernel, the modules, the sysroot
# and the programs are the same for every variant but debian.
# Then boots the machine one to four times over one data disk (an ext4 image holding
# tee-supplicant's secure storage and the files the checks keep): boot 1 is a fresh device,
# boot 2 the same device after a restart, boot 3 the same device after its secure storage was
# put back as it was during boot 2, boot 4 (rpmb-integrity) with the newest storage again. Inside, optee-machine/guest/checks.sh runs the programs
# and compares what they print with optee-machine/guest/expected-<part>.txt, line for line.
# The guest's console is printed as it runs. Exit status 0 only if every boot ends with
# "keystow-optee boot N: every check passed" and QEMU powered off by itself each time; a
# boot that takes longer than $KEYSTOW_QEMU_TIMEOUT seconds (default 300, large 1200) fails.
#
# When build/ holds a host build (the native stage of .ci/run makes one), the default
# variant first runs the same checks against the emulated secure world
# (optee-machine/emulator-checks.sh).
#
# Environment:
#   OPTEE_SOURCES  the pinned sources (optee_os, optee_client, drivers/tee tarballs and
#                  SHA256SUMS; recipe/ with the QEMU power-off addition): default
#                  ../shared/optee beside the repository, else /work/shared/optee.
#   KEYSTOW_CACHE  the cache (default /var/cache/keystow): the OP-TEE OS builds, the TEE
#                  modules, optee_client, the kernel's files, the sysroots and the Debian
#                  packages downloaded, each under a name that holds the hash of its inputs.
#   KEYSTOW_QEMU_TIMEOUT  seconds one boot may take (default 300; 1200 for large).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib/install.sh
. "$root/scripts/lib/install.sh"
here=$root/optee-machine

say() { echo "ci-optee${variant:+ ($variant)}: $*"; }
die() { say "$*" >&2; exit 1; }

sources=${OPTEE_SOURCES:-$root/../shared/optee}
if [ -z "${OPTEE_SOURCES:-}" ] && [ ! -d "$sources" ] && [ -d /work/shared/optee ]; then
    sources=/work/shared/optee
fi
export OPTEE_SOURCES=$sources
cache=${KEYSTOW_CACHE:-/var/cache/keystow}
export KEYSTOW_CACHE=$cache
out=$root/build-optee
variant=${1:-default}

# Per variant: the OP-TEE OS make variables, the TEE client, and the parts checks.sh runs in
# each boot (boot N: the Nth word, parts joined by commas; expected-<part>.txt each).
rpmb_flags="CFG_RPMB_FS=y CFG_RPMB_WRITE_KEY=y CFG_RPMB_TESTKEY=y CFG_REE_FS_INTEGRITY_RPMB=n"
# OP-TEE's default once RPMB is on: the REE FS hash in RPMB too. Its own TA store off, else
# a rolled-back REE FS keeps every TA from loading (ta/README.md).
rpmb_integrity_flags="CFG_RPMB_FS=y CFG_RPMB_WRITE_KEY=y CFG_RPMB_TESTKEY=y CFG_SECSTOR_TA=n"
large_flags="CFG_WITH_LPAE=y CFG_CORE_PREALLOC_EL0_TBLS=y CFG_CORE_HEAP_SIZE=393216"
# With RPMB the sealing TA is built to refuse any other storage for its counters.
ta_flags=""
case $variant in
default) os_flags="" client=optee-client
    boots="boot1,limit,hostile boot2,rollback-prepare rollback-reefs" ;;
rpmb) os_flags=$rpmb_flags client=optee-client-rpmb-file ta_flags=CFG_SEALING_REQUIRE_RPMB=y
    boots="boot1,storage-rpmb boot2,rollback-prepare rollback-rpmb" ;;
rpmb-integrity) os_flags=$rpmb_integrity_flags client=optee-client-rpmb-file
    ta_flags=CFG_SEALING_REQUIRE_RPMB=y
    boots="boot1 boot2,rollback-prepare rollback-rpmb-integrity rollback-recover" ;;
large) os_flags=$large_flags client=optee-client boots="large" ;;
debian) os_flags="" client=debian boots="boot1 boot2" ;;
*) echo "usage: $0 [default|rpmb|rpmb-integrity|large|debian]" >&2; exit 2 ;;
esac
# 64 MiB each way takes about 35 s under QEMU on an idle machine; more on a busy one.
default_timeout=300
[ "$variant" != large ] || default_timeout=1200
timeout=${KEYSTOW_QEMU_TIMEOUT:-$default_timeout}
# The machine of a variant (its initramfs, data disk, logs): build-optee/ for the default,
# build-optee/<variant>/ for the others.
machine_dir=$out
[ "$variant" = default ] || machine_dir=$out/$variant
cross=arm-linux-gnueabihf-
# OP-TEE's build scripts need Debian's python3 (cryptography, pyelftools).
export PATH=/usr/bin:/bin:/usr/sbin:/sbin:$PATH
# Only the sysroot's .pc files count.
unset PKG_CONFIG_PATH PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR

step_start=$SECONDS
step() { # NAME: ends the previous step (with its time) and starts the next
    [ -z "${step_name:-}" ] || say "$step_name: $((SECONDS - step_start)) s"
    step_name=$1
    step_start=$SECONDS
}

# --- host tools -------------------------------------------------------------------------
step "host packages"
ci_add_armhf
ci_install qemu-system-arm gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf \
    binutils-arm-linux-gnueabihf cmake make pkg-config cpio gzip e2fsprogs \
    device-tree-compiler python3 python3-cryptography python3-pyelftools busybox
mkdir -p "$cache/debs" "$out"

# candidates PACKAGE[:ARCH]...: the versions apt would take now, in candidate_of (one
# apt-cache call: each takes a second here). Without package lists (a cleaned image) apt
# knows no candidates: they are fetched once.
declare -A candidate_of=()
apt_updated=
candidates() {
    local package version
    candidate_of=()
    while read -r package version; do
        [ "$version" = "(none)" ] || candidate_of[$package]=$version
    done < <(apt-cache policy "$@" 2>/dev/null |
        awk '/^[^ ].*:$/ { package = substr($0, 1, length($0) - 1) }
             /^  Candidate:/ { print package, $2 }')
    for package in "$@"; do
        if [ -z "${candidate_of[$package]:-}" ]; then
            [ -z "$apt_updated" ] || die "apt offers no $package"
            apt-get update -qq
            apt_updated=1
            candidates "$@"
            return
        fi
    done
}

# fetch PACKAGE[:ARCH][=VERSION]...: the .deb files, from $cache/debs or downloaded there,
# in the array fetched (in the order asked). A file name holds the package, version and
# architecture.
fetch() {
    local wanted name arch version patterns=() missing=() unversioned=() i file
    for wanted in "$@"; do
        [[ $wanted == *=* ]] || unversioned+=("$wanted")
    done
    [ ${#unversioned[@]} -eq 0 ] || candidates "${unversioned[@]}"
    for wanted in "$@"; do
        name=${wanted%%=*}
        version=${wanted#"$name"}
        version=${version#=}
        [ -n "$version" ] || version=${candidate_of[$name]}
        arch=
        if [[ $name == *:* ]]; then
            arch=${name#*:}
            name=${name%%:*}
        fi
        patterns+=("$cache/debs/${name}_${version//:/%3a}_${arch:-*}.deb")
        compgen -G "${patterns[-1]}" >/dev/null || missing+=("$name${arch:+:$arch}=$version")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        local tmp
        tmp=$(mktemp -d "$cache/debs/.download-XXXXXX")
        # apt's _apt user downloads into a directory it may write.
        chmod 755 "$tmp"
        chown _apt "$tmp" 2>/dev/null || true
        # (pipefail: apt-get's status counts.)
        if ! (cd "$tmp" && apt-get download -qq "${missing[@]}" 2>&1 |
                { grep -v 'Download is performed unsandboxed' || true; } >&2); then
            rm -rf "$tmp"
            die "cannot download ${missing[*]}"
        fi
        mv "$tmp"/*.deb "$cache/debs/"
        rmdir "$tmp"
        say "downloaded ${missing[*]}"
    fi
    fetched=()
    for i in "${!patterns[@]}"; do
        file=$(compgen -G "${patterns[$i]}" | head -n 1) || die "no ${patterns[$i]} after downloading it"
        fetched+=("$file")
    done
}

# cached NAME KEY COMMAND...: $cache/NAME-KEY, made by COMMAND DIR ARGS... when missing.
# COMMAND builds into a temporary directory, renamed into place when complete; its output
# goes to a log, shown when it fails. One build at a time.
cached() {
    local dir=$cache/$1-$2 name=$1
    shift 2
    exec 8>"$cache/.lock-ci-optee"
    flock 8
    if [ ! -d "$dir" ]; then
        local tmp start=$SECONDS
        tmp=$(mktemp -d "$cache/.$name-XXXXXX.tmp")
        if ! "$1" "$tmp/out" "${@:2}" >"$tmp/log" 2>&1; then
            tail -n 40 "$tmp/log" >&2
            rm -rf "$tmp"
            die "$name: the build failed (log above)"
        fi
        mv "$tmp/log" "$tmp/out/build.log"
        mv -T "$tmp/out" "$dir"
        rmdir "$tmp"
        say "$name: built in $((SECONDS - start)) s into $dir" >&2
    else
        say "$name: cached in $dir" >&2
    fi
    exec 8>&-
    echo "$dir"
}

# key WORD...: 16 hex digits of a hash over the words (file contents for files).
key() {
    local word
    for word in "$@"; do
        if [ -f "$word" ]; then sha256sum "$word" | cut -c1-64; else echo "$word"; fi
    done | sha256sum | cut -c1-16
}

checked_source() { # FILE: a pinned tarball, checked against SHA256SUMS
    local file=$sources/$1 expected
    [ -f "$file" ] || die "missing $file (set OPTEE_SOURCES)"
    expected=$(awk -v f="$1" '$2 == f || $2 == "*" f { print $1 }' "$sources/SHA256SUMS")
    if [ -z "$expected" ] || [ "$(sha256sum "$file" | cut -d' ' -f1)" != "$expected" ]; then
        die "$file does not match $sources/SHA256SUMS"
    fi
    echo "$file"
}

# --- Debian's armmp kernel and the packages -------------------------------------------------
step "Debian packages"
# The armmp kernel the archive offers now: the package linux-image-armmp depends on.
candidates linux-image-armmp:armhf
kernel_package=$(apt-cache depends linux-image-armmp:armhf |
    awk '/Depends: linux-image-/ { print $2; exit }')
kernel_package=${kernel_package%:armhf}
[ -n "$kernel_package" ] || die "linux-image-armmp:armhf depends on no linux-image package"
kernel_release=${kernel_package#linux-image-}      # e.g. 6.1.0-58-armmp
candidates "$kernel_package:armhf"
kernel_version=${candidate_of[$kernel_package:armhf]}    # e.g. 6.1.194-1
kernel_abi=${kernel_release%-armmp}
kbuild=linux-kbuild-$(echo "$kernel_version" | cut -d. -f1-2)
say "the armmp kernel apt offers: $kernel_package $kernel_version"
fetch "$kernel_package:armhf=$kernel_version" "linux-headers-$kernel_release:armhf=$kernel_version" \
    "linux-headers-$kernel_abi-common=$kernel_version" "$kbuild=$kernel_version"
kernel_debs=("${fetched[@]}")
fetch busybox-static:armhf
busybox_deb=${fetched[0]}
# The sysroot the programs are built against; their run-time libraries come from it too.
fetch libc6:armhf libc6-dev:armhf linux-libc-dev:armhf libcrypt1:armhf libcrypt-dev:armhf \
    libfmt9:armhf libfmt-dev:armhf libstdc++6:armhf libgcc-s1:armhf
sysroot_debs=("${fetched[@]}")
if [ "$client" = debian ]; then
    # Debian 12's own TEE client, as a device running Debian installs it.
    fetch libteec1:armhf optee-client-dev:armhf tee-supplicant:armhf
    debian_client_debs=("${fetched[@]}")
fi

# --- OP-TEE OS, the dev kit and the TAs ---------------------------------------------------
step "OP-TEE OS and the TAs"
# The TAs are built with each OS build's own dev kit (the default one's in build-optee/ta).
ta_out=$out/ta
[ -z "$os_flags" ] || ta_out=$machine_dir/ta
mkdir -p "$machine_dir"
if ! images=$(OPTEE_OS_FLAGS=$os_flags TA_FLAGS=$ta_flags bash "$root/scripts/build-optee-ta.sh" "$ta_out" \
        2>"$machine_dir/build-optee-ta.log"); then
    tail -n 40 "$machine_dir/build-optee-ta.log" >&2
    die "scripts/build-optee-ta.sh failed (log above)"
fi
grep '^build-optee-ta: OP-TEE OS' "$machine_dir/build-optee-ta.log" || true
mapfile -t tas <<<"$images"
[ ${#tas[@]} -eq 2 ] || die "scripts/build-optee-ta.sh gave no two TAs"
optee_os=$(readlink -f "$ta_out/optee_os")
[ -f "$optee_os/core/tee-raw.bin" ] || die "no core/tee-raw.bin in $optee_os"

# --- the TEE modules, the kernel, optee_client, the sysroot -------------------------------
step "TEE modules"
drivers_tee=$(checked_source linux-6.1.194-drivers-tee.tar.gz)
# The drivers are pinned at the release Debian shipped when they were taken; built against
# a later one, they load as long as the kernel interfaces they use are unchanged (insmod in
# /init says otherwise).
[[ $kernel_version == 6.1.194-* ]] ||
    say "warning: the TEE drivers are those of Linux 6.1.194, the kernel is $kernel_version"
tee_modules=$(cached tee-modules-"$kernel_release" \
    "$(key "$here/build-tee-modules.sh" "$drivers_tee" "${kernel_debs[@]:1}" "$("${cross}gcc" --version | head -n 1)")" \
    "$here/build-tee-modules.sh" "$drivers_tee" "${kernel_debs[1]}" "${kernel_debs[2]}" "${kernel_debs[3]}")

step "kernel"
kernel_modules=(virtio_mmio virtio_blk crc32c_generic ext4)
kernel=$(cached "linux-image-$kernel_release" \
    "$(key "$here/unpack-kernel.sh" "$(basename "${kernel_debs[0]}")" "${kernel_modules[@]}")" \
    "$here/unpack-kernel.sh" "${kernel_debs[0]}" "${kernel_modules[@]}")

step "optee_client"
optee_client_tarball=$(checked_source optee_client-4.10.0.tar.gz)
# The programs are built against optee_client 4.10.0 as it is, for every variant but debian.
optee_client=$(cached optee-client-4.10.0 \
    "$(key "$here/build-optee-client.sh" "$optee_client_tarball" "$("${cross}gcc" --version | head -n 1)")" \
    "$here/build-optee-client.sh" "$optee_client_tarball")
supplicant=$optee_client/usr/sbin/tee-supplicant
if [ "$client" = optee-client-rpmb-file ]; then
    # Only tee-supplicant differs: its emulated RPMB partition outlives a reboot.
    rpmb_patch=$here/patches/test-machines-rpmb-emu-file.patch
    supplicant=$(cached optee-client-4.10.0-rpmb-emu-file \
        "$(key "$here/build-optee-client.sh" "$optee_client_tarball" "$rpmb_patch" "$("${cross}gcc" --version | head -n 1)")" \
        "$here/build-optee-client.sh" "$optee_client_tarball" "$rpmb_patch")/usr/sbin/tee-supplicant
fi

step "sysroot"
make_sysroot() { # OUT CLIENT DEB...: Debian's armhf packages and optee_client's files
    local deb
    mkdir "$1"
    for deb in "${@:3}"; do dpkg -x "$deb" "$1"; done
    cp -a "$2/usr/." "$1/usr/"
}
# make_debian_sysroot OUT DEB...: Debian's armhf packages, its TEE client's among them. Its
# optee-client-dev ships no teec.pc: the build finds libteec by its header and library.
make_debian_sysroot() {
    local deb
    mkdir "$1"
    for deb in "${@:2}"; do dpkg -x "$deb" "$1"; done
    if [ -e "$1/usr/lib/arm-linux-gnueabihf/pkgconfig/teec.pc" ]; then
        echo "Debian's optee-client-dev now ships teec.pc: the debian variant no longer builds without one" >&2
        return 1
    fi
}
if [ "$client" = debian ]; then
    sysroot=$(cached sysroot-armhf-debian-client \
        "$(key "$(printf '%s\n' "${sysroot_debs[@]##*/}" "${debian_client_debs[@]##*/}")" \
            "$(declare -f make_debian_sysroot)")" \
        make_debian_sysroot "${sysroot_debs[@]}" "${debian_client_debs[@]}")
    supplicant=$sysroot/usr/sbin/tee-supplicant
    programs=$out/programs-debian
else
    sysroot=$(cached sysroot-armhf \
        "$(key "$(printf '%s\n' "${sysroot_debs[@]##*/}")" "$optee_client")" \
        make_sysroot "$optee_client" "${sysroot_debs[@]}")
    programs=$out/programs
fi

# --- keystow and bumpcheck in system mode -------------------------------------------------
step "keystow and bumpcheck"
# A build tree configured against another sysroot is configured again.
if [ -f "$programs/CMakeCache.txt" ] &&
    ! grep -qx "CMAKE_SYSROOT:[A-Z]*=$sysroot" "$programs/CMakeCache.txt"; then
    rm -rf "$programs"
fi
cmake -S "$root" -B "$programs" --toolchain "$root/cmake/toolchain-armhf.cmake" \
    -DCMAKE_SYSROOT="$sysroot" -DKEYSTOW_TEEC=system -DKEYSTOW_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$programs" -j"$(nproc)" --target keystow bumpcheck keystow_hostile_unseal

# --- the initramfs ------------------------------------------------------------------------
step "initramfs"
release=$(cat "$kernel/release")
rootfs=$machine_dir/rootfs
rm -rf "$rootfs"
mkdir -p "$rootfs"/{bin,etc/keystow-optee,usr/bin,usr/sbin,lib/optee_armtz,usr/share/keystow-optee/ta}
dpkg-deb --fsys-tarfile "$busybox_deb" | tar -xO ./bin/busybox >"$rootfs/bin/busybox"
chmod 755 "$rootfs/bin/busybox"
"${cross}strip" -o "$rootfs/usr/bin/keystow" "$programs/keystow/keystow"
"${cross}strip" -o "$rootfs/usr/bin/bumpcheck" "$programs/bumpcheck/bumpcheck"
"${cross}strip" -o "$rootfs/usr/bin/keystow-hostile-unseal" \
    "$programs/tools/hostile_unseal/keystow-hostile-unseal"
"${cross}strip" -o "$rootfs/usr/sbin/tee-supplicant" "$supplicant"

# The shared libraries the programs need, and theirs, from the sysroot (where they were
# linked): the dynamic loader, then each NEEDED entry at its path in the sysroot.
copy_from_sysroot() { # PATH: a file of the sysroot, to the same path in the rootfs
    [ -e "$rootfs/$1" ] && return 0
    mkdir -p "$(dirname "$rootfs/$1")"
    cp -L "$sysroot/$1" "$rootfs/$1"
}
add_libraries() { # ELF: the libraries it needs, recursively
    local needed dir found
    for needed in $("${cross}readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
        found=
        for dir in lib/arm-linux-gnueabihf usr/lib/arm-linux-gnueabihf usr/lib lib; do
            if [ -e "$sysroot/$dir/$needed" ]; then
                found=$dir/$needed
                break
            fi
        done
        [ -n "$found" ] || die "$1 needs $needed, which the sysroot does not have"
        if [ ! -e "$rootfs/$found" ]; then
            copy_from_sysroot "$found"
            add_libraries "$rootfs/$found"
        fi
    done
}
interpreter=$("${cross}readelf" -l "$rootfs/usr/bin/keystow" |
    sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
copy_from_sysroot "${interpreter#/}"
for program in usr/bin/keystow usr/bin/bumpcheck usr/bin/keystow-hostile-unseal \
        usr/sbin/tee-supplicant; do
    add_libraries "$rootfs/$program"
done

cp -a "$kernel/lib" "$rootfs/"
mkdir -p "$rootfs/lib/modules/$release/extra"
cp "$tee_modules/tee.ko" "$tee_modules/optee.ko" "$rootfs/lib/modules/$release/extra/"
{ cat "$kernel/modules"; echo extra/tee.ko; echo extra/optee.ko; } >"$rootfs/etc/keystow-optee/modules"
cp "$here/guest/init" "$rootfs/init"
cp "$here/guest/checks.sh" "$here/guest/match.awk" "$here"/guest/expected-*.txt \
    "$rootfs/usr/share/keystow-optee/"
cp "${tas[@]}" "$rootfs/usr/share/keystow-optee/ta/"
if [ -n "$ta_flags" ]; then
    # With its counters in RPMB the sealing TA sets info flag bit 1 (0x0002); every other
    # line is the same as with REE FS only.
    sed -i 's/flags=0x0000/flags=0x0002/; s/flags=0x0001/flags=0x0003/' \
        "$rootfs"/usr/share/keystow-optee/expected-*.txt
fi
chmod 755 "$rootfs/init"
(cd "$rootfs" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0 | gzip -1) \
    >"$machine_dir/initrd.cpio.gz"
say "initramfs: $(du -k "$machine_dir/initrd.cpio.gz" | cut -f1) KiB"

# --- the firmware: boot stub + OP-TEE -----------------------------------------------------
step "firmware"
tee_entry=$("${cross}readelf" -h "$optee_os/core/tee.elf" | awk '/Entry point address:/ { print $4 }')
"${cross}gcc" -c -o "$machine_dir/boot-stub.o" -DTEE_BIN="\"$optee_os/core/tee-raw.bin\"" \
    -DTEE_LOAD_ADDR="$tee_entry" "$here/boot-stub.S"
"${cross}ld" -Ttext=0 -o "$machine_dir/boot-stub.elf" "$machine_dir/boot-stub.o"
"${cross}objcopy" -O binary "$machine_dir/boot-stub.elf" "$machine_dir/bios.bin"

# --- the runs -----------------------------------------------------------------------------
step "the comparison"
bash "$here/test-match.sh" >"$out/test-match.log" 2>&1 || {
    cat "$out/test-match.log"
    die "optee-machine/guest/match.awk does not compare as it should"
}

step "emulated secure world"
if [ "$variant" != default ]; then
    say "the emulated secure world runs the default variant's checks only"
elif [ -x "$root/build/emulator/keystow-teed" ]; then
    bash "$here/emulator-checks.sh" "$root/build" >"$out/emulator-checks.log" 2>&1 || {
        cat "$out/emulator-checks.log"
        die "the checks fail against the emulated secure world (build/): see above"
    }
    say "the same checks pass against the emulated secure world (log: $out/emulator-checks.log)"
else
    say "no host build in build/: the checks are not run against the emulated secure world"
fi

step "QEMU"
# -smp 1: the boot stub starts one CPU. -nic none: else QEMU wants a network boot ROM that
# Debian's qemu-system-arm does not install.
# shellcheck disable=SC2054 # (virt,secure=on is one argument)
machine=(-machine virt,secure=on -cpu cortex-a15 -smp 1 -m 1024 -nic none)
kernel_addr=0x48400000 # the stub's NS_ENTRY
initrd_addr=0x4c000000
initrd_size=$(stat -c %s "$machine_dir/initrd.cpio.gz")
qemu-system-arm "${machine[@]}" -bios "$machine_dir/bios.bin" -machine dumpdtb="$machine_dir/virt.dtb" \
    -nographic >/dev/null
# The data disk: empty at the first boot, kept for the next ones.
rm -f "$machine_dir/data.img"
truncate -s 64M "$machine_dir/data.img"
mkfs.ext4 -q -F -L keystow-data "$machine_dir/data.img"

boot() { # N PARTS: one boot; its console on standard output and in boot<N>.console.log
    local n=$1 parts=$2 dtb=$machine_dir/boot$1.dtb start=$SECONDS rc
    cp "$machine_dir/virt.dtb" "$dtb"
    # With firmware in front, QEMU does not tell the kernel about the initrd: the device
    # tree does.
    fdtput -t s "$dtb" /chosen bootargs "console=ttyAMA0 rdinit=/init panic=-1 quiet keystow.boot=$n keystow.checks=$parts"
    fdtput -t x "$dtb" /chosen linux,initrd-start "$initrd_addr"
    fdtput -t x "$dtb" /chosen linux,initrd-end "$(printf 0x%x $((initrd_addr + initrd_size)))"
    say "boot $n: $parts"
    set +e
    timeout "$timeout" qemu-system-arm "${machine[@]}" -nographic -no-reboot \
        -bios "$machine_dir/bios.bin" -dtb "$dtb" \
        -device loader,file="$kernel/vmlinuz",addr=$kernel_addr,force-raw=on \
        -device loader,file="$machine_dir/initrd.cpio.gz",addr=$initrd_addr,force-raw=on \
        -drive if=none,file="$machine_dir/data.img",format=raw,id=data \
        -device virtio-blk-device,drive=data \
        -serial stdio -serial file:"$machine_dir/boot$n.secure.log" -monitor none \
        </dev/null | tee "$machine_dir/boot$n.console.log"
    rc=${PIPESTATUS[0]}
    set -e
    say "boot $n: QEMU exited with $rc after $((SECONDS - start)) s"
    if [ "$rc" -eq 124 ]; then
        say "boot $n: no power-off within $timeout s" >&2
        return 1
    fi
    [ "$rc" -eq 0 ] || return 1
    tr -d '\r' <"$machine_dir/boot$n.console.log" >"$machine_dir/boot$n.console.txt"
    if ! grep -qxF "keystow-optee boot $n: every check passed" "$machine_dir/boot$n.console.txt"; then
        say "boot $n: not every check passed" >&2
        return 1
    fi
    # Powered off by /init, not reset after a panic (with -no-reboot, QEMU exits 0 then too).
    if ! tail -n 1 "$machine_dir/boot$n.console.txt" | grep -qE '^\[ *[0-9]+\.[0-9]+\] reboot: Power down$'; then
        say "boot $n: the kernel did not end with its power-off line" >&2
        return 1
    fi
}

failed=
n=0
for parts in $boots; do
    n=$((n + 1))
    if ! boot $n "$parts"; then
        failed=$n
        say "OP-TEE's console (the last 30 lines of $machine_dir/boot$n.secure.log):" >&2
        tail -n 30 "$machine_dir/boot$n.secure.log" >&2 || true
        break
    fi
done
step ""
[ -z "$failed" ] || die "boot $failed failed"
say "keystow and bumpcheck pass every check on OP-TEE under qemu-system-arm, $n boot(s): $boots"

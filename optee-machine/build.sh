#!/usr/bin/env bash
# Builds the QEMU machine (qemu-system-arm, virt) of a variant: a 32-bit ARM device with a
# real OP-TEE secure world, keystow and bumpcheck. optee-machine/boot.sh boots it.
#
#   optee-machine/build.sh [VARIANT]   (as root on Debian 12 amd64; VARIANT one of
#                                       variants.sh's, default: default)
#
# Builds, or takes from the cache, everything such a device would have:
#  - OP-TEE OS 4.10.0 for QEMU's virt machine and its TA dev kit (scripts/build-optee-ta.sh),
#    and a boot stub in front of it (boot-stub.S) as the machine's firmware;
#  - Debian's current armmp kernel (its ABI asked from apt at run time: Debian bumps it with
#    security updates and drops the old packages), its virtio and ext4 modules, and the TEE
#    modules tee.ko and optee.ko, built for it (build-tee-modules.sh);
#  - optee_client 4.10.0: libteec, teec.pc, tee-supplicant (build-optee-client.sh);
#  - keystow and bumpcheck in system mode, cross built against that libteec in a sysroot of
#    Debian's armhf packages, which also give the machine its C library (the programs link
#    the C++ run-time and {fmt} in); the two TAs, built with the dev kit;
#  - a busybox initramfs with all of it (guest/).
# Each OP-TEE OS variant is built once into the cache; the kernel, the modules, the sysroot
# and the programs are the same for every variant but debian.
#
# Writes the machine into build-optee/ (default) or build-optee/<variant>/: bios.bin,
# initrd.cpio.gz and vmlinuz (a link to the cached kernel).
#
# Environment: OPTEE_SOURCES and KEYSTOW_CACHE (scripts/lib/optee-cache.sh): the cache
# holds the OP-TEE OS builds, the TEE modules, optee_client, the kernel's files, the
# sysroots and the Debian packages downloaded, each under a name that holds the hash of its
# inputs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib/install.sh
. "$root/scripts/lib/install.sh"
# shellcheck source=scripts/lib/optee-cache.sh
. "$root/scripts/lib/optee-cache.sh"
here=$root/optee-machine

# shellcheck source=optee-machine/steps.sh
. "$root/optee-machine/steps.sh"
# shellcheck source=optee-machine/variants.sh
. "$root/optee-machine/variants.sh"

variant=${1:-default}
variant_or_usage "$variant"
sources=$(optee_sources "$root")
export OPTEE_SOURCES=$sources
cache=$optee_cache
export KEYSTOW_CACHE=$cache
out=$root/build-optee
machine_dir=$out
[ "$variant" = default ] || machine_dir=$out/$variant
cross=arm-linux-gnueabihf-
# The lock the machine's parts are built under in the cache (the OP-TEE OS builds have their
# own); named as when one script built the machine and ran it.
parts_lock=.lock-ci-optee
# OP-TEE's build scripts need Debian's python3 (cryptography, pyelftools).
export PATH=/usr/bin:/bin:/usr/sbin:/sbin:$PATH
# Only the sysroot's .pc files count.
unset PKG_CONFIG_PATH PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR

install_host_packages() {
    ci_add_armhf
    ci_install qemu-system-arm gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf \
        binutils-arm-linux-gnueabihf cmake make pkg-config cpio gzip e2fsprogs \
        device-tree-compiler python3 python3-cryptography python3-pyelftools busybox qemu-user
    mkdir -p "$cache/debs" "$out"
}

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
    [ ${#missing[@]} -eq 0 ] || download "${missing[@]}"
    fetched=()
    for i in "${!patterns[@]}"; do
        file=$(compgen -G "${patterns[$i]}" | head -n 1) || die "no ${patterns[$i]} after downloading it"
        fetched+=("$file")
    done
}

download() { # PACKAGE:ARCH=VERSION...: into $cache/debs
    local tmp
    tmp=$(mktemp -d "$cache/debs/.download-XXXXXX")
    # apt's _apt user downloads into a directory it may write.
    chmod 755 "$tmp"
    chown _apt "$tmp" 2>/dev/null || true
    # (pipefail: apt-get's status counts.)
    if ! (cd "$tmp" && apt-get download -qq "$@" 2>&1 |
            { grep -v 'Download is performed unsandboxed' || true; } >&2); then
        rm -rf "$tmp"
        die "cannot download $*"
    fi
    mv "$tmp"/*.deb "$cache/debs/"
    rmdir "$tmp"
    say "downloaded $*"
}

fetch_debian_packages() {
    # The armmp kernel the archive offers now: the package linux-image-armmp depends on.
    candidates linux-image-armmp:armhf
    kernel_package=$(apt-cache depends linux-image-armmp:armhf |
        awk '/Depends: linux-image-/ { print $2; exit }')
    kernel_package=${kernel_package%:armhf}
    [ -n "$kernel_package" ] || die "linux-image-armmp:armhf depends on no linux-image package"
    kernel_release=${kernel_package#linux-image-}      # e.g. 6.1.0-58-armmp
    candidates "$kernel_package:armhf"
    kernel_version=${candidate_of[$kernel_package:armhf]}    # e.g. 6.1.194-1
    local kernel_abi=${kernel_release%-armmp} kbuild
    kbuild=linux-kbuild-$(echo "$kernel_version" | cut -d. -f1-2)
    say "the armmp kernel apt offers: $kernel_package $kernel_version"
    fetch "$kernel_package:armhf=$kernel_version" "linux-headers-$kernel_release:armhf=$kernel_version" \
        "linux-headers-$kernel_abi-common=$kernel_version" "$kbuild=$kernel_version"
    kernel_debs=("${fetched[@]}")
    fetch busybox-static:armhf libc-bin:armhf
    busybox_deb=${fetched[0]} libc_bin_deb=${fetched[1]}
    # The sysroot the programs are built against; their run-time libraries come from it too.
    fetch libc6:armhf libc6-dev:armhf linux-libc-dev:armhf libcrypt1:armhf libcrypt-dev:armhf \
        libfmt9:armhf libfmt-dev:armhf libstdc++6:armhf libgcc-s1:armhf
    sysroot_debs=("${fetched[@]}")
    if [ "$client" = debian ]; then
        # Debian 12's own TEE client, as a device running Debian installs it.
        fetch libteec1:armhf optee-client-dev:armhf tee-supplicant:armhf
        debian_client_debs=("${fetched[@]}")
    fi
}

build_optee_os_and_tas() {
    # The TAs are built with each OS build's own dev kit (the default one's in build-optee/ta).
    local ta_out=$out/ta images
    [ -z "$os_flags" ] || ta_out=$machine_dir/ta
    mkdir -p "$machine_dir"
    if ! images=$(OPTEE_OS_FLAGS=$os_flags TA_FLAGS=$ta_flags bash "$root/scripts/build-optee-ta.sh" "$ta_out" \
            2>"$machine_dir/build-optee-ta.log"); then
        tail -n 40 "$machine_dir/build-optee-ta.log" >&2
        die "scripts/build-optee-ta.sh failed (log above)"
    fi
    grep '^build-optee-ta: optee-os' "$machine_dir/build-optee-ta.log" || true
    mapfile -t tas <<<"$images"
    [ ${#tas[@]} -eq 2 ] || die "scripts/build-optee-ta.sh gave no two TAs"
    optee_os=$(readlink -f "$ta_out/optee_os")
    [ -f "$optee_os/core/tee-raw.bin" ] || die "no core/tee-raw.bin in $optee_os"
}

build_tee_modules() {
    local drivers_tee
    drivers_tee=$(optee_checked_source "$sources" linux-6.1.194-drivers-tee.tar.gz)
    # The drivers are pinned at the release Debian shipped when they were taken; built against
    # a later one, they load as long as the kernel interfaces they use are unchanged (insmod in
    # /init says otherwise).
    [[ $kernel_version == 6.1.194-* ]] ||
        say "warning: the TEE drivers are those of Linux 6.1.194, the kernel is $kernel_version"
    tee_modules=$(optee_cached "$parts_lock" tee-modules-"$kernel_release" \
        "$(optee_cache_key "$here/build-tee-modules.sh" "$drivers_tee" "${kernel_debs[@]:1}" "$("${cross}gcc" --version | head -n 1)")" \
        "$here/build-tee-modules.sh" "$drivers_tee" "${kernel_debs[1]}" "${kernel_debs[2]}" "${kernel_debs[3]}")
}

build_kernel() { # unpacked from Debian's package, with the modules the machine loads
    local modules=(virtio_mmio virtio_blk crc32c_generic ext4)
    kernel=$(optee_cached "$parts_lock" "linux-image-$kernel_release" \
        "$(optee_cache_key "$here/unpack-kernel.sh" "$(basename "${kernel_debs[0]}")" "${modules[@]}")" \
        "$here/unpack-kernel.sh" "${kernel_debs[0]}" "${modules[@]}")
    ln -sfn "$kernel/vmlinuz" "$machine_dir/vmlinuz"
}

build_optee_client() {
    local tarball compiler
    tarball=$(optee_checked_source "$sources" optee_client-4.10.0.tar.gz)
    compiler=$("${cross}gcc" --version | head -n 1)
    # The programs are built against optee_client 4.10.0 as it is, for every variant but debian.
    optee_client=$(optee_cached "$parts_lock" optee-client-4.10.0 \
        "$(optee_cache_key "$here/build-optee-client.sh" "$tarball" "$compiler")" \
        "$here/build-optee-client.sh" "$tarball")
    supplicant=$optee_client/usr/sbin/tee-supplicant
    if [ "$client" = optee-client-rpmb-file ]; then
        # Only tee-supplicant differs: its emulated RPMB partition outlives a reboot.
        local patch=$here/patches/test-machines-rpmb-emu-file.patch
        supplicant=$(optee_cached "$parts_lock" optee-client-4.10.0-rpmb-emu-file \
            "$(optee_cache_key "$here/build-optee-client.sh" "$tarball" "$patch" "$compiler")" \
            "$here/build-optee-client.sh" "$tarball" "$patch")/usr/sbin/tee-supplicant
    fi
}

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
build_sysroot() {
    if [ "$client" = debian ]; then
        sysroot=$(optee_cached "$parts_lock" sysroot-armhf-debian-client \
            "$(optee_cache_key "$(printf '%s\n' "${sysroot_debs[@]##*/}" "${debian_client_debs[@]##*/}")" \
                "$(declare -f make_debian_sysroot)")" \
            make_debian_sysroot "${sysroot_debs[@]}" "${debian_client_debs[@]}")
        supplicant=$sysroot/usr/sbin/tee-supplicant
        programs=$out/programs-debian
    else
        sysroot=$(optee_cached "$parts_lock" sysroot-armhf \
            "$(optee_cache_key "$(printf '%s\n' "${sysroot_debs[@]##*/}")" "$optee_client")" \
            make_sysroot "$optee_client" "${sysroot_debs[@]}")
        programs=$out/programs
    fi
}

build_programs() { # keystow and bumpcheck in system mode
    # A build tree configured against another sysroot is configured again.
    if [ -f "$programs/CMakeCache.txt" ] &&
        ! grep -qx "CMAKE_SYSROOT:[A-Z]*=$sysroot" "$programs/CMakeCache.txt"; then
        rm -rf "$programs"
    fi
    cmake -S "$root" -B "$programs" --toolchain "$root/cmake/toolchain-armhf.cmake" \
        -DCMAKE_SYSROOT="$sysroot" -DKEYSTOW_TEEC=system -DKEYSTOW_BUILD_TESTS=OFF \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
    cmake --build "$programs" -j"$(nproc)" --target keystow bumpcheck keystow_hostile_unseal
}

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

install_programs() { # busybox, the programs, tee-supplicant and their libraries
    dpkg-deb --fsys-tarfile "$busybox_deb" | tar -xO ./bin/busybox >"$rootfs/bin/busybox"
    chmod 755 "$rootfs/bin/busybox"
    "${cross}strip" -o "$rootfs/usr/bin/keystow" "$programs/keystow/keystow"
    "${cross}strip" -o "$rootfs/usr/bin/bumpcheck" "$programs/bumpcheck/bumpcheck"
    "${cross}strip" -o "$rootfs/usr/bin/keystow-hostile-unseal" \
        "$programs/tools/hostile_unseal/keystow-hostile-unseal"
    "${cross}strip" -o "$rootfs/usr/sbin/tee-supplicant" "$supplicant"
    local interpreter program
    interpreter=$("${cross}readelf" -l "$rootfs/usr/bin/keystow" |
        sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
    copy_from_sysroot "${interpreter#/}"
    for program in usr/bin/keystow usr/bin/bumpcheck usr/bin/keystow-hostile-unseal \
            usr/sbin/tee-supplicant; do
        add_libraries "$rootfs/$program"
    done
}

install_guest() { # the kernel's modules, /init, the checks, the power-cut rounds and the TAs
    local release
    release=$(cat "$kernel/release")
    cp -a "$kernel/lib" "$rootfs/"
    mkdir -p "$rootfs/lib/modules/$release/extra"
    cp "$tee_modules/tee.ko" "$tee_modules/optee.ko" "$rootfs/lib/modules/$release/extra/"
    { cat "$kernel/modules"; echo extra/tee.ko; echo extra/optee.ko; } >"$rootfs/etc/keystow-optee/modules"
    cp "$here/guest/init" "$rootfs/init"
    chmod 755 "$rootfs/init"
    cp "$here/guest/checks.sh" "$here/guest/match.awk" "$here"/guest/expected-*.txt \
        "$here/guest/powercut.sh" "$rootfs/usr/share/keystow-optee/"
    cp "${tas[@]}" "$rootfs/usr/share/keystow-optee/ta/"
    if [ -n "$ta_flags" ]; then
        # With its counters in RPMB the sealing TA sets info flag bit 1 (0x0002); every other
        # line is the same as with REE FS only.
        sed -i 's/flags=0x0000/flags=0x0002/; s/flags=0x0001/flags=0x0003/' \
            "$rootfs"/usr/share/keystow-optee/expected-*.txt
    fi
}

# The loader's cache, which a device's image has (Debian's and Yocto's write it): without
# one, glibc tries each library in 16 hardware-capability folders of each of its four
# folders in turn, 64 failed opens for libteec in /usr/lib, 6 ms of every start under QEMU.
# Debian's ldconfig for armhf writes it, under qemu-arm, from inside the rootfs (chroot: root);
# it stays in the machine's directory for bench/device.sh, which adds libraries.
write_loader_cache() {
    local ldconfig=$machine_dir/ldconfig
    dpkg-deb --fsys-tarfile "$libc_bin_deb" | tar -xO ./sbin/ldconfig >"$ldconfig"
    chmod 755 "$ldconfig"
    qemu-arm "$ldconfig" -X -r "$rootfs" || die "ldconfig could not write the rootfs's loader cache"
    [ -s "$rootfs/etc/ld.so.cache" ] || die "ldconfig wrote no $rootfs/etc/ld.so.cache"
}

build_initramfs() {
    rootfs=$machine_dir/rootfs
    rm -rf "$rootfs"
    mkdir -p "$rootfs"/{bin,etc/keystow-optee,usr/bin,usr/sbin,lib/optee_armtz,usr/share/keystow-optee/ta}
    install_programs
    install_guest
    write_loader_cache
    (cd "$rootfs" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0 | gzip -1) \
        >"$machine_dir/initrd.cpio.gz"
    say "initramfs: $(du -k "$machine_dir/initrd.cpio.gz" | cut -f1) KiB"
}

build_firmware() { # the boot stub, with OP-TEE in it
    local tee_entry
    tee_entry=$("${cross}readelf" -h "$optee_os/core/tee.elf" | awk '/Entry point address:/ { print $4 }')
    "${cross}gcc" -c -o "$machine_dir/boot-stub.o" -DTEE_BIN="\"$optee_os/core/tee-raw.bin\"" \
        -DTEE_LOAD_ADDR="$tee_entry" "$here/boot-stub.S"
    "${cross}ld" -Ttext=0 -o "$machine_dir/boot-stub.elf" "$machine_dir/boot-stub.o"
    "${cross}objcopy" -O binary "$machine_dir/boot-stub.elf" "$machine_dir/bios.bin"
}

step "host packages" install_host_packages
step "Debian packages" fetch_debian_packages
step "OP-TEE OS and the TAs" build_optee_os_and_tas
step "TEE modules" build_tee_modules
step "kernel" build_kernel
step "optee_client" build_optee_client
step "sysroot" build_sysroot
step "keystow and bumpcheck" build_programs
step "initramfs" build_initramfs
step "firmware" build_firmware

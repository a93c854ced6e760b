#!/usr/bin/env bash
# The benchmark on the OP-TEE machine: keystow and bumpcheck on a real OP-TEE 4.10 under
# qemu-system-arm, each beside what a normal-world program does for the same job, all in one
# boot.
#
#   sudo bench/device.sh [VARIANT]    (VARIANT one of optee-machine/variants.sh's, default: default)
#
# Builds the variant's machine (optee-machine/build.sh: from the cache when it is warm), the
# reference programs for it (bench/device/: a timer, a C no-op, a C floor, an OpenSSL
# AES-256-GCM seal and unseal with a key file), an initramfs with them beside the machine's,
# and boots it once with keystow.bench= on the command line: bench/device/guest.sh runs
# every pair there, ROUNDS times each. Prints the table (bench/device_report.py) and writes it
# to bench/results/device-<variant>.md; the guest's console stays in
# build-optee[/VARIANT]/bench/console.log.
#
# Environment: KEYSTOW_BENCH_ROUNDS (default 15), KEYSTOW_BENCH_SKIP_BUILD=1 (take the
# machine as built), KEYSTOW_QEMU_TIMEOUT (default 1800 s), KEYSTOW_BENCH_LABEL (what the
# build is, for the table; default: the commit).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
variant=${1:-default}
# shellcheck source=optee-machine/steps.sh
. "$root/optee-machine/steps.sh"
# shellcheck source=optee-machine/machine.sh
. "$root/optee-machine/machine.sh"
# shellcheck source=optee-machine/variants.sh
. "$root/optee-machine/variants.sh"
# shellcheck source=scripts/lib/optee-cache.sh
. "$root/scripts/lib/optee-cache.sh"

rounds=${KEYSTOW_BENCH_ROUNDS:-15}
timeout=${KEYSTOW_QEMU_TIMEOUT:-1800}
cross=arm-linux-gnueabihf-
variant_or_usage "$variant"
max_mib=$largest_mib

[ "${KEYSTOW_BENCH_SKIP_BUILD:-0}" = 1 ] || bash "$root/optee-machine/build.sh" "$variant"
machine_dir=$(machine_dir_of "$root" "$variant")
check_machine "$machine_dir" "$variant"
programs=$root/build-optee/programs
[ "$variant" != debian ] || programs=$root/build-optee/programs-debian
sysroot=$(sed -n 's/^CMAKE_SYSROOT:[A-Z]*=//p' "$programs/CMakeCache.txt")
[ -d "$sysroot" ] || die "no sysroot named in $programs/CMakeCache.txt"
bench=$machine_dir/bench
rm -rf "$bench"
mkdir -p "$bench/bin"

# OpenSSL's armhf libraries, as Debian ships them, for the key-file reference.
fetch_openssl() {
    local package version file
    mkdir -p "$optee_cache/debs" "$bench/openssl"
    for package in libssl3 libssl-dev; do
        version=$(apt-cache policy "$package:armhf" | awk '/^  Candidate:/ { print $2 }')
        if [ -z "$version" ] || [ "$version" = "(none)" ]; then die "apt offers no $package:armhf"; fi
        file=$optee_cache/debs/${package}_${version//:/%3a}_armhf.deb
        if [ ! -f "$file" ]; then
            local tmp
            tmp=$(mktemp -d "$optee_cache/debs/.download-XXXXXX")
            chmod 755 "$tmp"
            chown _apt "$tmp" 2>/dev/null || true
            (cd "$tmp" && apt-get download -qq "$package:armhf=$version") || die "cannot download $package:armhf"
            mv "$tmp"/*.deb "$file"
            rmdir "$tmp"
        fi
        dpkg -x "$file" "$bench/openssl"
    done
}

build_references() {
    local ssl=$bench/openssl/usr flags=(-O2 -g -Wall -Wextra --sysroot="$sysroot")
    local src=$root/bench/device
    "${cross}gcc" "${flags[@]}" -o "$bench/bin/noop" "$root/bench/noop.c"
    "${cross}gcc" "${flags[@]}" -o "$bench/bin/timer" "$src/timer.c"
    "${cross}gcc" "${flags[@]}" -o "$bench/bin/floor" "$src/floor.c" "$src/whole_file.c"
    "${cross}gcc" "${flags[@]}" -I"$ssl/include" -I"$ssl/include/arm-linux-gnueabihf" \
        -o "$bench/bin/gcm" "$src/gcm.c" "$src/whole_file.c" \
        -L"$ssl/lib/arm-linux-gnueabihf" -lcrypto
}

build_initramfs() { # the machine's own, with the references and guest.sh beside it
    local rootfs=$bench/rootfs lib=usr/lib/arm-linux-gnueabihf
    cp -a "$machine_dir/rootfs" "$rootfs"
    for program in noop timer floor gcm; do
        "${cross}strip" -o "$rootfs/usr/bin/$program" "$bench/bin/$program"
    done
    mkdir -p "$rootfs/$lib"
    cp -L "$bench/openssl/$lib/libcrypto.so.3" "$rootfs/$lib/"
    qemu-arm "$machine_dir/ldconfig" -X -r "$rootfs" || die "ldconfig failed" # (build.sh's)
    cp "$root/optee-machine/guest/init" "$rootfs/init"
    cp "$root/bench/device/guest.sh" "$rootfs/usr/share/keystow-optee/bench.sh"
    (cd "$rootfs" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0 | gzip -1) \
        >"$bench/initrd.cpio.gz"
}

run_guest() {
    machine_device_tree "$machine_dir/bios.bin" "$bench/virt.dtb"
    new_data_disk "$bench/data.img"
    boot_device_tree "$bench/virt.dtb" "$bench/boot.dtb" "$bench/initrd.cpio.gz" \
        "console=ttyAMA0 rdinit=/init panic=-1 quiet keystow.boot=1 keystow.bench=$rounds,$max_mib"
    qemu_command "$machine_dir/bios.bin" "$bench/boot.dtb" "$machine_dir/vmlinuz" \
        "$bench/initrd.cpio.gz" "$bench/data.img" "$bench/secure.log"
    say "benchmark: $rounds rounds, 4 KiB, 1 MiB and $max_mib MiB"
    timeout "$timeout" "${qemu_cmd[@]}" </dev/null | tr -d '\r' | tee "$bench/console.log" |
        grep -v '^time ' || true
    grep -qx 'bench done' "$bench/console.log" || die "the benchmark did not finish (log: $bench/console.log)"
}

report() {
    local label=${KEYSTOW_BENCH_LABEL:-commit $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD -- ta keystow bumpcheck tee base common 2>/dev/null || echo ' with local changes')}
    mkdir -p "$root/bench/results"
    python3 "$root/bench/device_report.py" "$bench/console.log" "$variant" "$label" \
        "$(nproc) host cores, load $(cut -d' ' -f1-3 /proc/loadavg)" |
        tee "$root/bench/results/device-$variant.md"
}

step "OpenSSL for armhf" fetch_openssl
step "reference programs" build_references
step "initramfs" build_initramfs
step "the benchmark's boot" run_guest
report

#!/bin/sh
# The device benchmark inside the QEMU machine (run by /init with keystow.bench=ROUNDS,MAX_MIB
# on the kernel command line): keystow and bumpcheck, each beside its normal-world reference,
# timed as whole processes by timer, ROUNDS runs each, in turns. Files are in the guest's RAM.
# Every line the host reads starts with "time " or "bench "; a run ends with "bench done".
set -u
rounds=$1
max_mib=$2
mkdir -p /lib/optee_armtz
cp /usr/share/keystow-optee/ta/*.ta /lib/optee_armtz/
dir=/tmp/bench
mkdir -p "$dir"
cd "$dir" || exit 1
keystow provision >/dev/null || { echo "bench failed: provision"; exit 1; }
head -c 32 /dev/urandom >key

echo "bench machine: $(uname -r), $(grep -c ^processor /proc/cpuinfo) cpu, rounds $rounds"
timer "$rounds" start-up -- keystow info -- bumpcheck -- noop || exit 1

for size in 4k 1m "${max_mib}m"; do
    case $size in
    4k) bytes=4096 ;;
    *) bytes=$((${size%m} * 1048576)) ;;
    esac
    # All three seals replace their output beside the same input (keystow and the floor the
    # same .blob); the unseal runs read a blob sealed beforehand (u) and the OpenSSL one.
    # One copy of each file: 64 MiB ones must fit the guest's RAM.
    head -c "$bytes" /dev/urandom >"f$size"
    keystow seal "f$size" >/dev/null || { echo "bench failed: seal $size"; exit 1; }
    mv "f$size.blob" "u$size.blob"
    gcm seal key "f$size" || exit 1
    timer "$rounds" "seal-$size" -- keystow seal "f$size" -- floor seal "f$size" \
        -- gcm seal key "f$size" || exit 1
    rm -f "f$size.blob"
    timer "$rounds" "unseal-$size" -- keystow unseal "u$size.blob" -- floor unseal "u$size.blob" \
        -- gcm unseal key "f$size.gcm" || exit 1
    keystow unseal "u$size.blob" | cmp - "f$size" || { echo "bench failed: unseal $size"; exit 1; }
    rm -f ./*"$size"*
done
echo "bench done"

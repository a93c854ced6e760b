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
    # One input per program, so that each replaces only its own output; u is sealed once
    # for the unseal runs.
    head -c "$bytes" /dev/urandom >"k$size"
    cp "k$size" "f$size"
    cp "k$size" "g$size"
    cp "k$size" "u$size"
    keystow seal "u$size" >/dev/null || { echo "bench failed: seal $size"; exit 1; }
    gcm seal key "g$size" || exit 1
    timer "$rounds" "seal-$size" -- keystow seal "k$size" -- floor seal "f$size" \
        -- gcm seal key "g$size" || exit 1
    timer "$rounds" "unseal-$size" -- keystow unseal "u$size.blob" -- floor unseal "u$size.blob" \
        -- gcm unseal key "g$size.gcm" || exit 1
    keystow unseal "u$size.blob" | cmp - "u$size" || { echo "bench failed: unseal $size"; exit 1; }
    rm -f ./*"$size"*
done
echo "bench done"

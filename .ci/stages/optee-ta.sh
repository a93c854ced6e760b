#!/usr/bin/env bash
# CI: the two TAs for OP-TEE, built with OP-TEE's TA dev kit.
#  1. scripts/build-optee-ta.sh into build-ta/: the first run on a machine builds OP-TEE OS
#     4.10.0 and its dev kit into the cache (/var/cache/keystow, or $KEYSTOW_CACHE), later
#     runs reuse it.
#  2. Both <uuid>.ta files are signed OP-TEE TA images of their UUID (.ci/stages/check-optee-ta.py)
#     whose signature the dev kit's default key verifies; damaged copies are refused.
#  3. TA_SIGN_KEY: TAs built with a vendor's key verify with that key, not the default one
#     (through the script here, through CMake at the end).
#  4. The armhf keystow-ta package through -DKEYSTOW_OPTEE_TA=ON (build-ta/cmake/, with
#     cmake/toolchain-armhf.cmake): its contents are listed, and both TAs must be in
#     /lib/optee_armtz, unchanged.
# As root on Debian 12 it installs what it needs first.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib/install.sh
. "$root/scripts/lib/install.sh"

# Debian's python3, which has cryptography for the dev kit's signing script.
export PATH=/usr/bin:/bin:$PATH
ci_add_armhf
ci_install cmake make pkg-config dpkg-dev file openssl python3 python3-cryptography \
    python3-pyelftools device-tree-compiler gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf \
    binutils-arm-linux-gnueabihf libc6:armhf libfmt-dev:armhf libssl-dev:armhf

cd "$root"
out=$root/build-ta
work=$(mktemp -d /tmp/keystow-ci-ta.XXXXXX)
trap 'rm -rf "$work"' EXIT

# --- 1. the build script ----------------------------------------------------------------
start=$SECONDS
images=$(bash scripts/build-optee-ta.sh "$out")
echo "scripts/build-optee-ta.sh: $((SECONDS - start)) s"
mapfile -t tas <<<"$images"
[ ${#tas[@]} -eq 2 ] || { echo "expected two TA paths, got: $images" >&2; exit 1; }
dev_kit=$out/ta_dev_kit
echo "dev kit: $(readlink -f "$dev_kit")"

# --- 2. signed images of the right TA ---------------------------------------------------
verify() { # KEY IMAGE: the image's signature verifies with KEY
    python3 "$dev_kit/scripts/sign_encrypt.py" verify --key "$1" \
        --uuid "$(basename "$2" .ta)" --in "$2" >/dev/null 2>&1
}
python3 .ci/stages/check-optee-ta.py "${tas[@]}"
for ta in "${tas[@]}"; do
    verify "$dev_kit/keys/default_ta.pem" "$ta" ||
        { echo "$ta: the dev kit's default key does not verify it" >&2; exit 1; }
done
echo "both TAs verify with the dev kit's default key"

# The check is worth what it refuses: each of these copies of the counter TA must fail it.
counter=${tas[0]}
counter_uuid=$(basename "${tas[0]}" .ta)
sealing_uuid=$(basename "${tas[1]}" .ta)
mkdir -p "$work"/bad/{magic,uuid,short,long}
cp "$counter" "$work/bad/magic/$counter_uuid.ta"
printf 'ELF\0' | dd of="$work/bad/magic/$counter_uuid.ta" conv=notrunc status=none
cp "$counter" "$work/bad/uuid/$sealing_uuid.ta"    # another TA's name
head -c -1 "$counter" >"$work/bad/short/$counter_uuid.ta"
{ cat "$counter"; printf x; } >"$work/bad/long/$counter_uuid.ta"
for case in magic uuid short long; do
    if python3 .ci/stages/check-optee-ta.py "$work"/bad/$case/*.ta 2>/dev/null; then
        echo ".ci/stages/check-optee-ta.py accepts a damaged image ($case)" >&2
        exit 1
    fi
done

# --- 3. a vendor's key ------------------------------------------------------------------
openssl genrsa -out "$work/vendor.pem" 2048 2>/dev/null
if ! vendor_images=$(TA_SIGN_KEY=$work/vendor.pem bash scripts/build-optee-ta.sh "$work/vendor" \
        2>"$work/vendor.log"); then
    cat "$work/vendor.log" >&2
    exit 1
fi
mapfile -t vendor_tas <<<"$vendor_images"
[ ${#vendor_tas[@]} -eq 2 ] || { echo "TA_SIGN_KEY: expected two TA paths" >&2; exit 1; }
for ta in "${vendor_tas[@]}"; do
    verify "$work/vendor.pem" "$ta" ||
        { echo "$ta: built with TA_SIGN_KEY, it does not verify with that key" >&2; exit 1; }
    if verify "$dev_kit/keys/default_ta.pem" "$ta"; then
        echo "$ta: built with TA_SIGN_KEY, it still verifies with the default key" >&2
        exit 1
    fi
done
echo "TA_SIGN_KEY: both TAs are signed with the key given"

# --- 4. the keystow-ta package ----------------------------------------------------------
# Only the TAs are built: cpack would build every target first (the programs and the
# emulator, a minute and a half here) but for CMAKE_SKIP_INSTALL_ALL_DEPENDENCY.
build=$out/cmake
cmake -S . -B "$build" --toolchain cmake/toolchain-armhf.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX=/usr -DKEYSTOW_BUILD_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    -DKEYSTOW_OPTEE_TA=ON -DTA_DEV_KIT_DIR="$dev_kit" -DTA_SIGN_KEY= >/dev/null
cmake --build "$build" --target optee_ta -j"$(nproc)" >/dev/null
rm -f "$build"/packages/keystow-ta_*.deb
(cd "$build" && cpack -G DEB -D CPACK_COMPONENTS_ALL=ta >/dev/null)
deb=$(echo "$build"/packages/keystow-ta_*_armhf.deb)
[ -f "$deb" ] || { echo "no armhf keystow-ta package in $build/packages" >&2; exit 1; }
echo "== $deb"
dpkg-deb -f "$deb" Package Version Architecture Section Depends
dpkg -c "$deb"
dpkg -x "$deb" "$work/package"
for ta in counter sealing; do
    image=$(echo "$build/optee-ta/$ta"/*.ta)
    packaged=$work/package/lib/optee_armtz/$(basename "$image")
    [ -f "$packaged" ] || { echo "$deb: no /lib/optee_armtz/$(basename "$image")" >&2; exit 1; }
    cmp "$image" "$packaged"
    verify "$dev_kit/keys/default_ta.pem" "$packaged" ||
        { echo "$packaged: its signature does not verify" >&2; exit 1; }
done
python3 .ci/stages/check-optee-ta.py "$work"/package/lib/optee_armtz/*.ta >/dev/null
extra=$(dpkg -c "$deb" | awk '{ print $6 }' | grep -v -e '/$' -e '^\./lib/optee_armtz/[0-9a-f-]*\.ta$' || true)
[ -z "$extra" ] || { echo "$deb holds more than the two TAs: $extra" >&2; exit 1; }
echo "keystow-ta: both TAs in /lib/optee_armtz"

# The same key through CMake (then back to the default key, which build-ta/cmake is left with).
cmake "$build" -DTA_SIGN_KEY="$work/vendor.pem" >/dev/null
cmake --build "$build" --target optee_ta >/dev/null
for image in "$build"/optee-ta/*/*.ta; do
    if ! { verify "$work/vendor.pem" "$image" && ! verify "$dev_kit/keys/default_ta.pem" "$image"; }; then
        echo "$image: -DTA_SIGN_KEY did not sign it with that key" >&2
        exit 1
    fi
done
cmake "$build" -DTA_SIGN_KEY= >/dev/null
cmake --build "$build" --target optee_ta >/dev/null
echo "-DTA_SIGN_KEY: both TAs are signed with the key given"

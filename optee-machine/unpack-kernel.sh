#!/usr/bin/env bash
# Takes from a Debian linux-image package what the QEMU machine boots: the zImage and the
# modules named, with the modules they depend on.
#
#   unpack-kernel.sh OUT LINUX_IMAGE_DEB MODULE...
#
# OUT/vmlinuz, OUT/lib/modules/<release>/kernel/..., and OUT/modules: the modules' paths
# under lib/modules/<release>, one a line, each after the ones it depends on (the order
# /init loads them in; the package has no modules.dep, which depmod writes on installation).
# OUT must not exist.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 OUT LINUX_IMAGE_DEB MODULE..." >&2; exit 2; }
out=$1
deb=$2
shift 2
cross=${CROSS_COMPILE:-arm-linux-gnueabihf-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg -x "$deb" "$work"
release=$(basename "$(echo "$work"/lib/modules/*)")
[ -f "$work/boot/vmlinuz-$release" ] || { echo "$deb: no boot/vmlinuz-$release" >&2; exit 1; }
mkdir -p "$out/lib/modules/$release"
cp "$work/boot/vmlinuz-$release" "$out/vmlinuz"
echo "$release" >"$out/release"

declare -A path_of=() loaded=()
while read -r file; do
    name=$(basename "$file" .ko)
    path_of[${name//-/_}]=${file#"$work/lib/modules/$release/"}
done < <(find "$work/lib/modules/$release/kernel" -name '*.ko')

depends_of() { # the modules a module file needs, from its .modinfo section
    "${cross}objcopy" -O binary --only-section=.modinfo "$1" /dev/stdout |
        tr '\0' '\n' | sed -n 's/^depends=//p' | tr ',' ' '
}

add() { # NAME: its dependencies first, then itself
    local name=${1//-/_} dependency
    [ -z "${loaded[$name]:-}" ] || return 0
    loaded[$name]=1
    local path=${path_of[$name]:-}
    [ -n "$path" ] || { echo "$deb has no module $name" >&2; exit 1; }
    for dependency in $(depends_of "$work/lib/modules/$release/$path"); do
        add "$dependency"
    done
    mkdir -p "$(dirname "$out/lib/modules/$release/$path")"
    cp "$work/lib/modules/$release/$path" "$out/lib/modules/$release/$path"
    echo "$path" >>"$out/modules"
}
for module in "$@"; do
    add "$module"
done

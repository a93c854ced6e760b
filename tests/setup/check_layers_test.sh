#!/usr/bin/env bash
# scripts/check-layers.py on small trees of the repository's folders, each a git repository
# of its own: it must pass includes that go down or across into what is shared, and fail an
# include up a layer, across into another stack (a TA's own sources from the emulator), a file
# in no layer, and a cycle of files.
#
#   check_layers_test.sh scripts/check-layers.py [PYTHON3]
set -euo pipefail
script=${1:?usage: check_layers_test.sh CHECK_LAYERS_PY [PYTHON3]}
python=${2:-python3}
work=$(mktemp -d "${TMPDIR:-/tmp}/keystow-check-layers.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
# check NAME EXPECTED_STATUS EXPECTED_TEXT [PATH=INCLUDED...]: a tree whose file PATH includes
# INCLUDED (nothing after '=' for a file that includes nothing); the check must exit with
# EXPECTED_STATUS and say EXPECTED_TEXT.
check() {
    local name=$1 want=$2 text=$3 status=0 tree=$work/$1 entry path included
    shift 3
    mkdir -p "$tree/scripts"
    cp "$script" "$tree/scripts/check-layers.py"
    for entry in "$@"; do
        path=${entry%%=*} included=${entry#*=}
        mkdir -p "$tree/$(dirname "$path")"
        if [ -n "$included" ]; then echo "#include \"$included\"" >>"$tree/$path"; else : >>"$tree/$path"; fi
    done
    git -C "$tree" init -q && git -C "$tree" add -A
    "$python" "$tree/scripts/check-layers.py" >"$work/$name.out" 2>&1 || status=$?
    if [ "$status" -ne "$want" ] || ! grep -qF -- "$text" "$work/$name.out"; then
        echo "FAIL $name: status $status, expected $want and '$text'" >&2
        cat "$work/$name.out" >&2
        failures=$((failures + 1))
    fi
}

check down-and-shared 0 "keep to their" \
    emulator/daemon/server.cpp=protocol/wire_protocol.h emulator/protocol/wire_protocol.h=base/try.h \
    base/include/base/try.h= keystow/src/main.cpp=sealing_ta_protocol.h ta/sealing/include/sealing_ta_protocol.h=
check up 1 "emulator/protocol/wire_protocol.h includes emulator/daemon/server.h" \
    emulator/protocol/wire_protocol.h=daemon/server.h emulator/daemon/server.h=
check another-stack 1 "another stack" \
    emulator/migration/legacy.cpp=sealing_objects.h ta/sealing/sealing_objects.h=
check programs-into-emulator 1 "another stack" \
    keystow/src/main.cpp=protocol/wire_protocol.h emulator/protocol/wire_protocol.h=
check unplaced 1 "in no folder of the layer table" newfolder/thing.cpp=
check cycle 1 "a cycle of files" emulator/protocol/a.h=b.h emulator/protocol/b.h=a.h

[ "$failures" -eq 0 ] || exit 1
echo "check-layers.py: all cases as expected"

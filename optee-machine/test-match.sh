#!/usr/bin/env bash
# The comparison the QEMU machine's checks rest on (optee-machine/guest/match.awk), under
# busybox awk as in the machine: what it must accept, what it must refuse, what it binds.
# A comparison that accepted too much would let every check pass.
#
#   optee-machine/test-match.sh        (needs busybox)
set -euo pipefail
awk_file=$(cd "$(dirname "$0")" && pwd)/guest/match.awk
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME STATUS SECTION_LINES TRANSCRIPT BINDINGS [BINDINGS_AFTER]: match.awk on section
# [s] must give STATUS; on success the bindings it writes must be BINDINGS_AFTER (sorted).
# Lines are separated by "\n".
check() {
    local name=$1 want_status=$2 status=0 after
    { echo "# a comment"; echo "[other]"; echo "other line"; echo; echo "[s]"
      printf '%b\n' "$3"; echo; echo "[last]"; echo "x"; } >"$work/expected"
    if [ -n "$4" ]; then printf '%b\n' "$4" >"$work/transcript"; else : >"$work/transcript"; fi
    if [ -n "$5" ]; then printf '%b\n' "$5" >"$work/bindings"; else : >"$work/bindings"; fi
    rm -f "$work/bindings.new"
    busybox awk -v section="${SECTION:-s}" -v bindings="$work/bindings" -f "$awk_file" \
        "$work/expected" "$work/transcript" >"$work/output" || status=$?
    if [ "$status" -ne "$want_status" ]; then
        echo "FAIL $name: status $status, expected $want_status"
        sed 's/^/  /' "$work/output"
        failures=$((failures + 1))
        return
    fi
    if [ "$status" -eq 0 ]; then
        after=$(sort "$work/bindings.new" | tr '\n' ' ')
        if [ "$after" != "${6:-}" ]; then
            echo "FAIL $name: bindings '$after', expected '${6:-}'"
            failures=$((failures + 1))
            return
        fi
    elif [ -e "$work/bindings.new" ]; then
        echo "FAIL $name: bindings written although the section did not match"
        failures=$((failures + 1))
        return
    fi
    echo "pass $name"
}

hex=0123456789abcdef
#     name                          status section                    transcript                bindings   bindings after
check "same lines"                      0 'a b\nexit: 0'              'a b\nexit: 0'            ''         ''
check "one character differs"           1 'a b\nexit: 0'              'a c\nexit: 0'            ''         ''
check "a line more"                     1 'a b\nexit: 0'              'a b\nextra\nexit: 0'     ''         ''
check "a line less"                     1 'a b\nexit: 0'              'exit: 0'                 ''         ''
check "a last line more"                1 'a b\nexit: 0'              'a b\nexit: 0\nextra'     ''         ''
check "a last line less"                1 'a b\nexit: 0'              'a b'                     ''         ''
check "trailing text"                   1 'exit: 0'                   'exit: 01'                ''         ''
check "empty transcript"                1 'exit: 0'                   ''                        ''         ''
check "a new device tag is bound"       0 "tag={dev_tag} end"         "tag=$hex end"            ''         "dev_tag=$hex "
check "a device tag of 15 digits"       1 "tag={dev_tag} end"         "tag=${hex:1} end"        ''         ''
check "a device tag in capitals"        1 "tag={dev_tag}"             "tag=0123456789ABCDEF"    ''         ''
check "the bound device tag"            0 "tag={dev_tag}"             "tag=$hex"                "dev_tag=$hex" "dev_tag=$hex "
check "another device tag"              1 "tag={dev_tag}"             "tag=f123456789abcdef"    "dev_tag=$hex" ''
check "a new number is bound"           0 "counter={c}, done"         "counter=42, done"        ''         "c=42 "
check "no number"                       1 "counter={c}, done"         "counter=, done"          ''         ''
check "a bound number, longer"          1 "counter={c}"               "counter=12"              "c=1"      ''
check "a bound number plus one"         0 "counter={c+1}"             "counter=6"               "c=5"      "c=5 "
check "a bound number plus two"         1 "counter={c+1}"             "counter=7"               "c=5"      ''
check "a bound number minus one"        0 "counter={c-1}"             "counter=4"               "c=5"      "c=5 "
check "plus one of a name not bound"    1 "counter={c+1}"             "counter=6"               ''         ''
check "one name, two values"            1 "a={n}\nb={n}"              "a=3\nb=4"                ''         ''
check "one name, one value"             0 "a={n}\nb={n}"              "a=3\nb=3"                ''         "n=3 "
check "other bindings are kept"         0 "a={n}"                     "a=3"                     "x=1"      "n=3 x=1 "
check "comments and blank lines"        0 'a\n\n# not a line\nb'      'a\nb'                    ''         ''
SECTION=missing check "no such section" 2 'a'                         'a'                       ''         ''

[ "$failures" -eq 0 ] || { echo "match.awk: $failures cases failed" >&2; exit 1; }

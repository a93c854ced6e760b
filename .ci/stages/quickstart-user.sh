#!/usr/bin/env bash
# One user's run of .ci/stages/quickstart.sh, as that user in the clone CLONE:
#
#   quickstart-user.sh CLONE WORK
#
#  1. scripts/run.sh 2>&1 | tee WORK/run.log, as README.md's quick start has it: it must pass,
#     and the pipe must end once run.sh has (a secure world left holding it would keep tee
#     waiting for ever).
#  2. What its last line says about PATH, done as a user would.
#  3. README.md's round trip, as printed: each command run in a fresh directory, its output
#     (standard output and error, as a terminal shows them) compared with the lines the README
#     shows under it, through optee-machine/guest/match.awk: the counters and the dev_tag are
#     matched by pattern, and the same README value must be the same value in the output (the
#     README's seal_floor=3 after a seal with counter=2 must be that counter plus one).
#  4. For a user other than root, a new login finds keystow on PATH (Debian's ~/.profile).
#  5. README.md's uninstalling, as printed: nothing run.sh installed is left (~/.local holds
#     the files it held before, its state aside), and no secure world of this user runs.
# quickstart.sh runs it in a PID namespace of its own: step 5 stops every keystow-teed of the
# user that it can see.
set -euo pipefail
clone=$(cd "${1:?usage: quickstart-user.sh CLONE WORK}" && pwd)
work=${2:?usage: quickstart-user.sh CLONE WORK}
me=$(id -un)
fail() { echo "quickstart ($me): $*" >&2; exit 1; }
mkdir -p "$work"

# The files in ~/.local but the state, before run.sh and after the README's uninstalling.
local_files() {
    [ ! -d "$HOME/.local" ] ||
        find "$HOME/.local" -path "$HOME/.local/state" -prune -o ! -type d -print | sort
}
local_files >"$work/local-before"

# --- 1. scripts/run.sh through a pipe ---------------------------------------------------
rm -f "$work/status"
(
    cd "$clone"
    status=0
    scripts/run.sh || status=$?
    echo "$status" >"$work/status"
) 2>&1 | tee "$work/run.log" &
reader=$!
while [ ! -e "$work/status" ] && kill -0 "$reader" 2>/dev/null; do
    sleep 1
done
for _ in $(seq 300); do
    kill -0 "$reader" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$reader" 2>/dev/null; then
    kill "$reader"
    fail "scripts/run.sh 2>&1 | tee did not end within 30 s of run.sh: something it started holds the pipe"
fi
wait "$reader" || true
status=$(cat "$work/status" 2>/dev/null || echo "none")
[ "$status" = 0 ] || fail "scripts/run.sh failed (status $status); its output is above"
grep -qx KEYSTOW_ALL_OK "$work/run.log" || fail "scripts/run.sh printed no KEYSTOW_ALL_OK"
grep -qx "ALL OK" "$work/run.log" || fail "scripts/run.sh printed no 'ALL OK' (bumpcheck)"

# --- 2. PATH, as run.sh's last line says --------------------------------------------------
last=$(tail -n 1 "$work/run.log")
case $last in
"run.sh: keystow is in "*", on your PATH") ;;
"run.sh: keystow is in "*"not on your PATH yet: export PATH="*)
    eval "${last#*: export }" ;;
*) fail "run.sh's last line says nothing of where keystow is: $last" ;;
esac
command -v keystow >/dev/null || fail "after run.sh's last line, keystow is not on PATH"

# --- 3. the README's round trip -----------------------------------------------------------
# The fenced block holding "$ keystow seal secret.txt", with the README's numbers made
# {name} fields: a value the README showed before is that field again ({name}, or {name+1}
# for one more), any other value a new name.
awk '
    /^```/ { if (inside) { if (wanted) { printf "%s", block; exit } inside = 0; next }
             inside = 1; block = ""; wanted = 0; next }
    inside { block = block $0 "\n"; if ($0 == "$ keystow seal secret.txt") wanted = 1 }
' "$clone/README.md" >"$work/round-trip.txt"
[ -s "$work/round-trip.txt" ] || fail "README.md has no block with \"\$ keystow seal secret.txt\""
awk '
    function field(name, value,   n, k) {
        for (n in seen) if (seen[n] == value) return "{" n "}"
        for (n in seen) if (seen[n] + 1 == value) return "{" n "+1}"
        k = name; while (k in seen) k = k "_"
        seen[k] = value
        return "{" k "}"
    }
    /^\$ / { print; next }
    {
        line = $0; out = ""
        while (match(line, /(counter|seal_floor|accepted)=[0-9]+|dev_tag=[0-9a-f]+/)) {
            token = substr(line, RSTART, RLENGTH)
            eq = index(token, "=")
            name = substr(token, 1, eq - 1)
            value = substr(token, eq + 1)
            out = out substr(line, 1, RSTART - 1) name "=" \
                (name == "dev_tag" ? "{dev_tag}" : field(name, value + 0))
            line = substr(line, RSTART + RLENGTH)
        }
        print out line
    }
' "$work/round-trip.txt" >"$work/expected.txt"

matcher=$clone/optee-machine/guest/match.awk
trip=$(mktemp -d "$work/trip.XXXXXX")
: >"$work/bindings"
step=0
failures=0
# run_step COMMAND EXPECTED_FILE: COMMAND's output against the lines in EXPECTED_FILE.
run_step() {
    step=$((step + 1))
    (cd "$trip" && bash -c "$1") >"$work/step$step.out" 2>&1 || true
    { echo "[step$step]"; cat "$2"; } >"$work/step$step.expected"
    if awk -v section="step$step" -v bindings="$work/bindings" -f "$matcher" \
        "$work/step$step.expected" "$work/step$step.out"; then
        mv "$work/bindings.new" "$work/bindings"
        echo "quickstart ($me): \$ $1: as README.md shows"
    else
        echo "quickstart ($me): \$ $1: not as README.md shows (above)" >&2
        failures=$((failures + 1))
    fi
}
command=
: >"$work/want"
while IFS= read -r line; do
    case $line in
    '$ '*)
        [ -z "$command" ] || run_step "$command" "$work/want"
        command=${line#\$ }
        : >"$work/want"
        ;;
    *) printf '%s\n' "$line" >>"$work/want" ;;
    esac
done <"$work/expected.txt"
[ -z "$command" ] || run_step "$command" "$work/want"
[ "$step" -ge 5 ] || fail "README.md's round trip has only $step commands"
[ "$failures" -eq 0 ] || fail "$failures of README.md's round-trip commands printed something else"
echo "quickstart ($me): run.sh and README.md's round trip ($step commands) work as printed"

# --- 4. a new login -----------------------------------------------------------------------
if [ "$(id -u)" -ne 0 ]; then
    found=$(env -i HOME="$HOME" bash -lc 'command -v keystow' || true)
    [ "$found" = "$HOME/.local/bin/keystow" ] ||
        fail "a new login finds keystow at '$found', not in ~/.local/bin"
    echo "quickstart ($me): a new login finds $found"
fi

# --- 5. the README's uninstalling -----------------------------------------------------------
awk '
    /^```/ { if (inside) { if (wanted) { printf "%s", block; exit } inside = 0; next }
             inside = 1; block = ""; wanted = 0; next }
    inside { block = block $0 "\n"; if ($0 ~ /install_manifest_/) wanted = 1 }
' "$clone/README.md" >"$work/uninstall.sh"
[ -s "$work/uninstall.sh" ] || fail "README.md has no block with install_manifest_"
mapfile -t installed < <(awk 1 "$clone"/build-run/install_manifest_*.txt)
[ ${#installed[@]} -gt 0 ] || fail "run.sh installed nothing that its manifests list"
(cd "$clone" && bash -e "$work/uninstall.sh") || fail "README.md's uninstalling failed"
for file in "${installed[@]}"; do
    [ ! -e "$file" ] || fail "still there after README.md's uninstalling: $file"
done
local_files | diff -u "$work/local-before" - >&2 ||
    fail "README.md's uninstalling leaves ~/.local other than run.sh found it (above)"
# pkill only asks: the daemon stops once it has closed its connections.
for _ in $(seq 100); do
    pgrep -x -u "$(id -u)" keystow-teed >/dev/null || break
    sleep 0.1
done
! pgrep -x -u "$(id -u)" keystow-teed >/dev/null || fail "a keystow-teed of $me still runs 10 s on"
echo "quickstart ($me): README.md's uninstalling removes the ${#installed[@]} files run.sh installed"

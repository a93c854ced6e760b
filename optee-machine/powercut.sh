#!/usr/bin/env bash
# Cuts the power of a variant's QEMU machine (optee-machine/build.sh) again and again, and
# after each cut checks what the device kept against everything it had acknowledged:
#
#   optee-machine/powercut.sh VARIANT ROUNDS SEED   (VARIANT one of variants.sh's; as root)
#
# Boot 0 is a fresh device (a new data disk). Each boot runs guest/powercut.sh instead of the
# checks: it verifies what the earlier boots left and prints it, then runs keystow and
# bumpcheck in an endless loop (seal, unseal, rotate, info, bumpcheck), announcing each
# operation before it starts and acknowledging it when done. After the loop has started the
# host waits a delay drawn from SEED and kills QEMU (SIGKILL: the power cut; machine.sh says
# what the disk keeps), then boots again over the same disk: ROUNDS cuts, ROUNDS + 1 boots,
# the last one verifying only. powercut-check.py compares each boot's facts with every
# acknowledgement of the consoles before it. The same SEED gives the same delays and the
# same choices of operations in the guest; where the cuts land still varies with the host's
# speed.
#
# One line a round (the cut, the operation in flight, whether the cut fell inside a write of
# the emulated RPMB partition, the verdict), then a summary; exit status 1 on any violation.
# Each boot's console (every line stamped with the host's time of arrival) and OP-TEE's are
# kept in the run directory, with the disk.
#
# Environment:
#   KEYSTOW_POWERCUT_DIR     the run directory (default: build-optee[/VARIANT]/powercut)
#   KEYSTOW_POWERCUT_WINDOW  the cuts fall uniformly within this many seconds after the
#                            loop's start (default 20)
#   KEYSTOW_QEMU_TIMEOUT     seconds a boot may take to reach its loop, or to power off after
#                            the last verification (default 300)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
here=$root/optee-machine

# shellcheck source=optee-machine/steps.sh
. "$root/optee-machine/steps.sh"
# shellcheck source=optee-machine/machine.sh
. "$root/optee-machine/machine.sh"
# shellcheck source=optee-machine/variants.sh
. "$root/optee-machine/variants.sh"

if [ $# -ne 3 ] || ! [[ $2 =~ ^[0-9]+$ && $3 =~ ^[0-9]+$ ]]; then
    echo "usage: $0 VARIANT ROUNDS SEED" >&2
    exit 2
fi
variant=$1
rounds=$2
seed=$3
variant_or_usage "$variant"
machine_dir=$(machine_dir_of "$root" "$variant")
check_machine "$machine_dir" "$variant"
run=${KEYSTOW_POWERCUT_DIR:-$machine_dir/powercut}
window_ms=$((${KEYSTOW_POWERCUT_WINDOW:-20} * 1000))
timeout=${KEYSTOW_QEMU_TIMEOUT:-300}
checker_flags=()
# Only the patched tee-supplicant emulates RPMB in a file, and announces its write-backs.
[ "$client" != optee-client-rpmb-file ] || checker_flags=(--rpmb)

# A checker that accepted too much would pass every campaign.
check_checker() {
    python3 "$here/test-powercut-check.py" >"$run/checker-test.log" 2>&1 || {
        cat "$run/checker-test.log"
        die "optee-machine/powercut-check.py does not judge as it should"
    }
}

# The machine as it is now, so that a rebuild during a long campaign changes nothing in it.
prepare() {
    rm -rf "$run"
    mkdir -p "$run"
    cp "$machine_dir/bios.bin" "$machine_dir/initrd.cpio.gz" "$run/"
    cp -L "$machine_dir/vmlinuz" "$run/vmlinuz"
    machine_device_tree "$run/bios.bin" "$run/virt.dtb"
    new_data_disk "$run/data.img"
}

# stamp: each line of standard input with the time it arrived, in seconds; a last line
# without its newline (the power went mid-line) is marked "~".
stamp() {
    local line
    while IFS= read -r line; do
        printf '%s %s\n' "$EPOCHREALTIME" "${line%$'\r'}"
    done
    [ -z "$line" ] || printf '%s ~%s\n' "$EPOCHREALTIME" "${line%$'\r'}"
}

# arrival PATTERN FILE: the time the first line holding PATTERN arrived (empty: none yet).
arrival() { grep -m 1 -F -- "$1" "$2" 2>/dev/null | cut -d' ' -f1 || true; }

# boot_round N MODE DELAY_MS: boot N; MODE cut: the power is cut DELAY_MS after the loop
# has started; MODE verify: the guest verifies and powers off. Sets outcome: cut, done, or
# what went wrong.
boot_round() {
    local n=$1 mode=$2 delay_ms=$3 name console started deadline now fifo last=
    name=$(printf 'round-%03d' "$n")
    console=$run/$name.console.log
    [ "$mode" = cut ] || last=,verify
    boot_device_tree "$run/virt.dtb" "$run/$name.dtb" "$run/initrd.cpio.gz" \
        "console=ttyAMA0 rdinit=/init panic=-1 quiet keystow.powercut=$n,$guest_seed$last"
    qemu_command "$run/bios.bin" "$run/$name.dtb" "$run/vmlinuz" "$run/initrd.cpio.gz" \
        "$run/data.img" "$run/$name.secure.log"
    fifo=$run/console.fifo
    rm -f "$fifo"
    mkfifo "$fifo"
    stamp <"$fifo" >"$console" &
    local stamper=$!
    "${qemu_cmd[@]}" </dev/null >"$fifo" 2>"$run/$name.qemu.log" &
    qemu=$!
    local until=$((SECONDS + timeout))
    outcome=
    while [ -z "$outcome" ]; do
        if ! kill -0 "$qemu" 2>/dev/null; then
            outcome="done"
            [ "$mode" = verify ] || outcome="QEMU exited before the loop started"
        elif [ $SECONDS -ge $until ]; then
            outcome="no loop (or no power-off) within $timeout s"
        elif [ "$mode" = cut ] && started=$(arrival "powercut: loop started" "$console") &&
            [ -n "$started" ]; then
            # From the loop's start as the console showed it, not from when this loop saw it.
            deadline=$(awk -v s="$started" -v d="$delay_ms" 'BEGIN { printf "%.6f", s + d / 1000 }')
            now=$EPOCHREALTIME
            sleep "$(awk -v a="$deadline" -v b="$now" 'BEGIN { d = a - b; printf "%.6f", (d > 0 ? d : 0) }')"
            kill -KILL "$qemu"
            echo "$EPOCHREALTIME $delay_ms" >"$run/$name.cut"
            outcome="cut"
        else
            sleep 0.05
        fi
    done
    kill -KILL "$qemu" 2>/dev/null || true
    wait "$qemu" 2>/dev/null || true
    wait "$stamper" || true
    rm -f "$fifo"
}

declare -A in_flight_count=()
violations=()
inside_write=0
loop_seconds=0
write_seconds=0

# check N: powercut-check.py over the consoles of boots 0..N; says the round's line and
# counts what the summary needs.
check() {
    local n=$1 consoles=() i report in_flight storage found=() verdict line times
    for ((i = 0; i <= n; i++)); do consoles+=("$(printf '%s/round-%03d.console.log' "$run" "$i")"); done
    report=$(python3 "$here/powercut-check.py" "${checker_flags[@]}" "${consoles[@]}") || true
    in_flight=$(sed -n 's/^in-flight: //p' <<<"$report")
    storage=$(sed -n 's/^storage-write: //p' <<<"$report")
    read -r -a times <<<"$(sed -n 's/^loop-time: //p' <<<"$report")"
    mapfile -t found < <(sed -n 's/^violation: //p' <<<"$report")
    [ -n "$in_flight" ] || found+=("the checker failed: $report")
    [ -z "$boot_problem" ] || found+=("boot $n: $boot_problem")
    for line in "${found[@]}"; do violations+=("round $n (seed $seed): $line"); done
    verdict=ok
    [ ${#found[@]} -eq 0 ] || verdict="${#found[@]} violation(s): $(printf '%s; ' "${found[@]}")"
    line="$(sed -n 's/^found: //p' <<<"$report"); verdict: $verdict"
    if [ "$n" -eq 0 ]; then
        say "boot 0 (seed $seed): a fresh device, $line"
        return
    fi
    in_flight_count[${in_flight%% *}]=$((${in_flight_count[${in_flight%% *}]:-0} + 1))
    [ "$storage" != yes ] || inside_write=$((inside_write + 1))
    loop_seconds=$(awk -v a="$loop_seconds" -v b="${times[0]:-0}" 'BEGIN { print a + b }')
    write_seconds=$(awk -v a="$write_seconds" -v b="${times[1]:-0}" 'BEGIN { print a + b }')
    say "round $n/$rounds (seed $seed): cut $(awk -v d="$last_delay" 'BEGIN { printf "%.3f", d / 1000 }') s into the loop, in flight: $in_flight, inside an RPMB write: $storage; $line"
}

summary() {
    local elapsed=$((SECONDS - campaign_start)) kind tally="" v
    for kind in "${!in_flight_count[@]}"; do tally+="$kind ${in_flight_count[$kind]}, "; done
    say "summary: $rounds cuts, seed $seed, $elapsed s ($(awk -v e="$elapsed" -v r="$rounds" 'BEGIN { printf "%.1f", r ? e / r : 0 }') s a cut, boots and checks included)"
    say "summary: in flight at the cut: ${tally%, }"
    if [ ${#checker_flags[@]} -gt 0 ]; then
        say "summary: cuts inside a write-back of the emulated RPMB partition: $inside_write of $rounds; the write-backs took $(awk -v w="$write_seconds" -v l="$loop_seconds" 'BEGIN { printf "%.1f s of the loops'"'"' %.1f s (%.0f %%)", w, l, l ? 100 * w / l : 0 }')"
    else
        say "summary: cuts inside a storage write: not traced (REE FS: tee-supplicant announces nothing)"
    fi
    say "summary: violations: ${#violations[@]}"
    for v in "${violations[@]}"; do say "  $v"; done
}

campaign_start=$SECONDS
qemu=
# A campaign stopped early leaves no machine running.
trap '[ -z "$qemu" ] || kill -KILL "$qemu" 2>/dev/null || true' EXIT
step "a fresh device" prepare
step "the checker" check_checker
RANDOM=$seed
last_delay=0
for ((n = 0; n <= rounds; n++)); do
    delay=$(((RANDOM * 32768 + RANDOM) % window_ms))
    guest_seed=$RANDOM
    mode="cut"
    [ "$n" -lt "$rounds" ] || mode=verify
    boot_round "$n" "$mode" "$delay"
    boot_problem=
    case $outcome in cut | done) ;; *) boot_problem=$outcome ;; esac
    check "$n"
    last_delay=$delay
done
summary
[ ${#violations[@]} -eq 0 ]

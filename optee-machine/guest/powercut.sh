#!/bin/sh
# One round of the power-cut campaign (optee-machine/powercut.sh on the host), run by /init
# in place of the checks, over the data disk the earlier rounds left:
#
#   powercut.sh ROUND SEED [verify]
#
# First it verifies: it prints what the earlier rounds left and whether the device works.
# Then, unless told only to verify, it runs keystow and bumpcheck in an endless loop until
# the host cuts the power, announcing each operation before it starts and acknowledging it
# once it is done. The loop writes its plaintext files without syncing them, as any program
# would, so a cut may lose them: the host knows each content by the hash printed here, never
# from the disk. Only the programs make anything durable (keystow fsyncs its blobs).
#
# Every line for the host starts with "powercut: ", one fact or event a line:
#   verify ROUND                       the facts follow
#   blob NAME ok SHA256                NAME.blob unseals, to content of that hash
#   blob NAME error LINE               it does not: the first line keystow printed
#   info ver=V flags=X dev_tag=T seal_floor=F accepted=A provisioned=P   (or: info error LINE)
#   bumpcheck ok                       (or: bumpcheck error LINE)
#   selftest ok counter=C              (or: selftest error LINE)
#   newseal ok counter=C               a new seal in RAM, unsealed and compared
#   temp NAME                          a temporary file of keystow's beside the blobs
#   rpmb-temp                          the emulated RPMB's temporary file is there
#   tee-files N                        files in the secure storage folder
#   removed NAME                       a void blob of an even slot removed: its name is new again
#   verified
#   loop started
#   begin SEQ seal NAME new|replace SHA256 / ack SEQ seal NAME counter=C SHA256
#   begin SEQ unseal NAME / ack SEQ unseal NAME ok SHA256 / ack SEQ unseal NAME error LINE
#   begin SEQ rotate / ack SEQ rotate
#   begin SEQ bumpcheck / ack SEQ bumpcheck
#   begin SEQ info / ack SEQ info ver=V flags=X dev_tag=T seal_floor=F accepted=A provisioned=P
#   fail SEQ OP LINE                   an operation that should have worked did not
# A begin line is on the console before its operation starts (the console drained).
set -u
round=$1
seed=$2
mode=${3:-loop}
dir=/data/powercut
share=/usr/share/keystow-optee
ta_dir=/lib/optee_armtz
slots=12
void_line='ERROR: The requested data item is not found. (error code 0xffff0008, origin 0x4)'
tmp=$(mktemp -d)

say() { echo "powercut: $*"; }

# announce WORDS: a line that must be out before what follows may happen (tcsetattr with
# TCSADRAIN waits until the console has sent everything).
announce() {
    say "$@"
    stty -F /dev/console -echo 2>/dev/null
}

# next N: a number in [0, N) in $r, from the round's seed (a linear congruential generator:
# the same seed, the same operations).
rng=$seed
next() {
    rng=$(((rng * 1103515245 + 12345) % 2147483648))
    r=$(((rng / 65536) % $1))
}

sha() { sha256sum <"$1" | cut -d' ' -f1; }

# first_line: what a failed command said: its first line of standard error, else its exit.
first_line() {
    if [ -s "$tmp/err" ]; then head -n 1 "$tmp/err"; else echo "exit $1, nothing on standard error"; fi
}

info_fields() { sed -n 's/^info: //p' "$tmp/out"; } # ver=... flags=... seal_floor=... accepted=...

counter_of() { sed -n 's/.*counter=\([0-9]*\).*/\1/p' "$tmp/out" | tail -n 1; }

verify() {
    say "verify $round"
    void=
    for blob in "$dir"/k*.blob; do
        [ -e "$blob" ] || continue
        name=$(basename "$blob" .blob)
        if keystow unseal "$blob" >"$tmp/out" 2>"$tmp/err"; then
            say "blob $name ok $(sha "$tmp/out")"
        else
            line=$(first_line $?)
            say "blob $name error $line"
            [ "$line" != "$void_line" ] || void="$void $name"
        fi
    done
    if keystow info >"$tmp/out" 2>"$tmp/err"; then
        say "info $(info_fields)"
    else
        say "info error $(first_line $?)"
    fi
    if bumpcheck >"$tmp/out" 2>"$tmp/err" && [ "$(tail -n 1 "$tmp/out")" = "ALL OK" ]; then
        say "bumpcheck ok"
    else
        say "bumpcheck error $(first_line $?)"
    fi
    if keystow selftest >"$tmp/out" 2>"$tmp/err" && [ "$(tail -n 1 "$tmp/out")" = KEYSTOW_ALL_OK ]; then
        say "selftest ok counter=$(counter_of)"
    else
        say "selftest error $(first_line $?)"
    fi
    head -c 1000 /dev/urandom >"$tmp/new"
    if keystow seal "$tmp/new" >"$tmp/out" 2>"$tmp/err"; then
        counter=$(counter_of)
        if keystow unseal "$tmp/new.blob" >"$tmp/new.out" 2>"$tmp/err" && cmp -s "$tmp/new" "$tmp/new.out"; then
            say "newseal ok counter=$counter"
        else
            say "newseal error unseal: $(first_line $?)"
        fi
    else
        say "newseal error $(first_line $?)"
    fi
    # keystow's temporaries: .keystow-<16 hex>.<8 hex>, and the earlier .<file>.tmp-<16 hex>.
    for file in "$dir"/.keystow-* "$dir"/.*.tmp-*; do
        [ -e "$file" ] && say "temp $(basename "$file")"
    done
    [ -e /data/rpmb-emu.bin.tmp ] && say "rpmb-temp"
    say "tee-files $(find /data/tee -type f | wc -l)"
    # Void blobs of even slots go, so that the loop seals new names too; those of odd slots
    # stay, to be found void again after every later cut.
    for name in $void; do
        slot=${name#k}
        if [ $((${slot#0} % 2)) -eq 0 ]; then
            rm -f "$dir/$name.blob" "$dir/$name"
            say "removed $name"
        fi
    done
    # What the next round starts from is on the disk, whenever the power goes.
    sync
    say verified
}

seal() {
    next $slots
    name=k$(printf %02d "$r")
    next 4096
    head -c $((16 + r * 16)) /dev/urandom >"$dir/$name"
    content=$(sha "$dir/$name")
    kind=new
    [ -e "$dir/$name.blob" ] && kind=replace
    announce "begin $seq seal $name $kind $content"
    if keystow seal "$dir/$name" >"$tmp/out" 2>"$tmp/err"; then
        say "ack $seq seal $name counter=$(counter_of) $content"
    else
        say "fail $seq seal $(first_line $?)"
    fi
}

unseal() {
    set -- "$dir"/k*.blob
    [ -e "$1" ] || return 0
    next $#
    shift "$r"
    name=$(basename "$1" .blob)
    announce "begin $seq unseal $name"
    if keystow unseal "$1" >"$tmp/out" 2>"$tmp/err"; then
        say "ack $seq unseal $name ok $(sha "$tmp/out")"
    else
        say "ack $seq unseal $name error $(first_line $?)"
    fi
}

rotate() {
    announce "begin $seq rotate"
    if keystow rotate >"$tmp/out" 2>"$tmp/err"; then
        say "ack $seq rotate"
    else
        say "fail $seq rotate $(first_line $?)"
    fi
}

counter_ta() {
    announce "begin $seq bumpcheck"
    if bumpcheck >"$tmp/out" 2>"$tmp/err" && [ "$(tail -n 1 "$tmp/out")" = "ALL OK" ]; then
        say "ack $seq bumpcheck"
    else
        say "fail $seq bumpcheck $(first_line $?)"
    fi
}

info() {
    announce "begin $seq info"
    if keystow info >"$tmp/out" 2>"$tmp/err"; then
        say "ack $seq info $(info_fields)"
    else
        say "fail $seq info $(first_line $?)"
    fi
}

mkdir -p "$ta_dir" "$dir"
cp "$share"/ta/*.ta "$ta_dir"/
verify
[ "$mode" = verify ] && exit 0
say "loop started"
# Rotate-heavy, so that many cuts land in one: seal 35 %, rotate 30 %, unseal 15 %,
# bumpcheck 10 %, info 10 %.
seq=0
while :; do
    seq=$((seq + 1))
    next 100
    if [ "$r" -lt 35 ]; then
        seal
    elif [ "$r" -lt 65 ]; then
        rotate
    elif [ "$r" -lt 80 ]; then
        unseal
    elif [ "$r" -lt 90 ]; then
        counter_ta
    else
        info
    fi
done

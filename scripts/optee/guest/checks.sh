#!/bin/sh
# The checks of keystow and bumpcheck against the real OP-TEE, run inside the QEMU machine by
# /init (busybox sh), once per boot over the same data disk:
#
#   checks.sh 1    a fresh device: the TAs missing, then installed; every subcommand
#   checks.sh 2    the same device after a reboot: what boot 1 left must still hold
#
# Every command's standard output, standard error and exit status are compared line for
# line with a section of expected-boot<N>.txt (match.awk explains the {name} fields). The
# values later checks depend on (the device tag, the counters, files sealed in boot 1) are
# kept on the data disk, in $work. Each check prints "pass NAME" or "FAIL NAME" and what
# differed; the last line is "keystow-optee boot N: every check passed" only if every check
# passed and every section of the expected file was checked.
set -u
boot=$1
# The same checks run against the emulated secure world too (scripts/optee/emulator-checks.sh)
# with these set: where the check files are, the TA directory, the data directory, and a
# command that installs the TAs.
share=${KEYSTOW_CHECKS_SHARE:-/usr/share/keystow-optee}
ta_dir=${KEYSTOW_CHECKS_TA_DIR:-/lib/optee_armtz}
work=${KEYSTOW_CHECKS_WORK:-/data/keystow}
expected=$share/expected-boot$boot.txt
bindings=$work/bindings
tmp=$(mktemp -d)
failed=
checked=

mkdir -p "$work"
touch "$bindings"
cd "$work" || exit 1

fail() { # NAME: what differed is already printed
    failed="$failed $1"
    echo "FAIL $1"
}

# expect NAME CONDITION...: a check that is no transcript (a comparison of files, numbers).
expect() {
    name=$1
    shift
    if "$@"; then
        echo "pass $name"
    else
        echo "  not true: $*"
        fail "$name"
    fi
}

# run NAME [-o FILE] COMMAND...: runs COMMAND and compares its transcript with section NAME;
# with -o its standard output goes to FILE instead (binary data) and is not compared.
run() {
    name=$1
    shift
    stdout=$tmp/stdout
    if [ "$1" = -o ]; then
        stdout=$2
        shift 2
    fi
    echo "\$ $*"
    "$@" <"/dev/null" >"$stdout" 2>"$tmp/stderr"
    status=$?
    {
        [ "$stdout" = "$tmp/stdout" ] && awk '{ print }' "$stdout"
        awk '{ print "stderr: " $0 }' "$tmp/stderr"
        echo "exit: $status"
    } >"$tmp/transcript"
    cat "$tmp/transcript"
    compare "$name"
}

# compare NAME: the transcript in $tmp/transcript against section NAME.
compare() {
    checked="$checked $1 "
    if awk -v section="$1" -v bindings="$bindings" -f "$share/match.awk" \
            "$expected" "$tmp/transcript"; then
        mv "$bindings.new" "$bindings"
        echo "pass $1"
    else
        fail "$1"
    fi
}

# value NAME: a value bound by an earlier check (empty if none).
value() { sed -n "s/^$1=//p" "$bindings"; }

# bind NAME VALUE: later sections may use {NAME}.
bind() {
    grep -v "^$1=" "$bindings" >"$tmp/bindings"
    echo "$1=$2" >>"$tmp/bindings"
    mv "$tmp/bindings" "$bindings"
}

# field NAME: the number after " NAME=" in the last standard output compared.
field() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" "$tmp/stdout"; }

# same FILE1 FILE2: byte for byte.
same() { cmp "$1" "$2"; }

# alter FILE OFFSET: changes one byte, to the next value (never to 0: printf cannot write it).
alter() {
    byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
    byte=$(((byte + 1) % 256))
    [ "$byte" -ne 0 ] || byte=1
    printf "\\$(printf %03o "$byte")" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null
}

# seal_round_trip NAME FILE: seals FILE, unseals the blob, compares.
seal_round_trip() {
    run "seal-$1" keystow seal "$2"
    expect "blob-size-$1" [ "$(wc -c <"$2.blob")" -eq $(($(wc -c <"$2") + 52)) ]
    run "unseal-$1" -o "$2.out" keystow unseal "$2.blob"
    expect "unsealed-$1" same "$2" "$2.out"
}

# install_tas: the TAs into the directory tee-supplicant loads them from (the initramfs
# starts without them at every boot).
install_tas() {
    if [ -n "${KEYSTOW_CHECKS_INSTALL_TAS:-}" ]; then
        $KEYSTOW_CHECKS_INSTALL_TAS
    else
        mkdir -p "$ta_dir"
        cp "$share"/ta/*.ta "$ta_dir"/
    fi
}

boot1() {
    # The TAs are not installed yet: what each program says when its TA is missing.
    run bumpcheck-no-ta bumpcheck
    run info-no-ta keystow info
    run selftest-no-ta keystow selftest
    install_tas

    run bumpcheck bumpcheck
    run info-fresh keystow info
    run selftest-fresh keystow selftest
    run selftest-again keystow selftest
    run info-provisioned keystow info

    : >empty
    printf x >one
    head -c 1048576 /dev/urandom >mib
    seal_round_trip empty empty
    seal_round_trip one one
    seal_round_trip mib mib
    run info-sealed keystow info

    # Altered blobs: each byte stands for one of the TA's checks.
    while read -r what offset; do
        cp one.blob "$what.blob"
        alter "$what.blob" "$offset"
        run "tampered-$what" keystow unseal "$what.blob"
    done <<TABLE
magic 0
version 4
algorithm 5
dev_tag 8
counter 16
nonce 24
ciphertext 36
tag 52
TABLE

    printf 'sealed before the rotation\n' >old
    run seal-old keystow seal old
    run rotate keystow rotate
    run unseal-voided keystow unseal old.blob
    run info-rotated keystow info
    printf 'sealed after the rotation\n' >new
    run seal-new keystow seal new
    run unseal-new keystow unseal new.blob

    run zeroize keystow zeroize
    run info-zeroized keystow info
    run seal-no-key keystow seal one
    run zeroize-again keystow zeroize
    run provision keystow provision
    run provision-again keystow provision
    run info-reprovisioned keystow info
    before=$(field accepted)
    run unseal-zeroized-key keystow unseal new.blob

    # Four seals at once: each gets a counter of its own, the next four in the sequence.
    for i in 1 2 3 4; do
        head -c $((i * 1000)) /dev/urandom >par$i
    done
    for i in 1 2 3 4; do
        keystow seal par$i >"$tmp/par$i.out" 2>"$tmp/par$i.err" &
        eval "pid$i=$!"
    done
    for i in 1 2 3 4; do
        eval "wait \$pid$i"
        status=$?
        echo "\$ keystow seal par$i (one of four at once)"
        { cat "$tmp/par$i.out"; awk '{ print "stderr: " $0 }' "$tmp/par$i.err"
          echo "exit: $status"; } >"$tmp/transcript"
        cat "$tmp/transcript"
        compare "seal-parallel-$i"
    done
    counters=$(for i in 1 2 3 4; do value par$i; done | sort -n | tr '\n' ' ')
    echo "counters of the four seals: $counters"
    expect parallel-counters [ "$counters" = "$((before + 1)) $((before + 2)) $((before + 3)) $((before + 4)) " ]
    for i in 1 2 3 4; do
        run "unseal-parallel-$i" -o par$i.out keystow unseal par$i.blob
        expect "unsealed-parallel-$i" same par$i par$i.out
    done
    run info-parallel keystow info

    # For the second boot: a blob voided by a rotation, and one sealed after it.
    printf 'voided before the reboot\n' >void
    run seal-void keystow seal void
    run rotate-before-reboot keystow rotate
    head -c 4096 /dev/urandom >keep
    run seal-keep keystow seal keep
    bind keep_counter "$(field counter)"
    run info-before-reboot keystow info
}

boot2() {
    install_tas
    run bumpcheck bumpcheck
    run info-rebooted keystow info
    last=$(value keep_counter)
    accepted=$(value accepted_rebooted)
    # A new instance goes on from the counter reservation it finds: nothing issued before
    # is issued again, and at most 255 counters are skipped.
    expect counters-kept [ "$accepted" -ge "$last" -a "$accepted" -le $((last + 255)) ]
    run unseal-keep -o keep.out keystow unseal keep.blob
    expect unsealed-keep same keep keep.out
    run unseal-void keystow unseal void.blob
    run selftest-rebooted keystow selftest
    printf 'sealed after the reboot\n' >later
    run seal-later keystow seal later
    run unseal-later keystow unseal later.blob
    run info-end keystow info
}

echo "keystow-optee boot $boot: checks"
case $boot in
1) boot1 ;;
2) boot2 ;;
*) echo "checks.sh: no boot $boot"; fail "boot" ;;
esac

# Every section of the expected file must have been checked.
for section in $(sed -n 's/^\[\(.*\)\]$/\1/p' "$expected"); do
    case "$checked" in
    *" $section "*) ;;
    *) echo "expected-boot$boot.txt: section [$section] was never checked"; fail "$section" ;;
    esac
done
rm -rf "$tmp"
if [ -z "$failed" ]; then
    echo "keystow-optee boot $boot: every check passed"
else
    echo "keystow-optee boot $boot: failed:$failed"
fi

#!/bin/sh
# The checks of keystow and bumpcheck against the real OP-TEE, run inside the QEMU machine by
# /init (busybox sh), once per boot over the same data disk, in parts:
#
#   checks.sh BOOT [PART...]                     the parts of boot BOOT (default: bootBOOT)
#   checks.sh --before-supplicant BOOT [PART...] what they need done before tee-supplicant
#
#   boot1            a fresh device: the TAs missing, then installed; every subcommand
#   boot2            the same device after a reboot: what boot 1 left must still hold
#   limit            the largest file the default OP-TEE build seals, the first refused, and
#                    the plaintexts around what the sealing TA's heap holds whole
#   hostile          an unseal through shared memory another thread watches and changes
#   storage-rpmb     the sealing TA's counters are in the RPMB partition
#   rollback-prepare seal A, copy the secure storage, rotate, seal B
#   rollback-reefs   (the next boot, the copy put back) on REE FS only: A unseals again
#   rollback-rpmb    (the same) with the counters in RPMB: A stays void
#   rollback-rpmb-integrity  (the same) with OP-TEE's REE FS hash in RPMB: fails closed
#   rollback-recover (the next boot, the newest storage put back) the device works again
#   large            16 MiB and 64 MiB sealed and unsealed byte for byte
#   update-before    (optee-machine/update.sh, boot 1) TAs of version 0: seal, rotate, seal
#   update-ta        (boot 2) the TAs rebuilt at version 1: every blob as before, counters on
#   update-os        (boot 3) the same TAs under an OP-TEE OS built with other settings
#   update-downgrade (boot 4) the version 0 TAs put back: OP-TEE refuses to load them
#   update-restored  (boot 5) the version 1 TAs again: the device as before the downgrade
#
# Every command's standard output, standard error and exit status are compared line for
# line with a section of expected-<part>.txt (match.awk explains the {name} fields). The
# values later checks depend on (the device tag, the counters, files sealed in boot 1) are
# kept on the data disk, in $work. Each check prints "pass NAME" or "FAIL NAME" and what
# differed; the last line is "keystow-optee boot N: every check passed" only if every check
# passed and every section of the parts' expected files was checked.
set -u
if [ "$1" = --before-supplicant ]; then
    shift
    for part in "$@"; do
        case $part in
        rollback-reefs | rollback-rpmb | rollback-rpmb-integrity)
            # As whoever holds the disk could, with the machine off: the secure storage as
            # it was before the rotation. An eMMC's RPMB partition cannot be put back so.
            rm -rf /data/tee-current
            mv /data/tee /data/tee-current
            cp -a /data/tee-copy /data/tee
            echo "checks: /data/tee put back as copied before the rotation"
            ;;
        rollback-recover)
            # The owner's way out: the newest copy of the storage back in place.
            rm -rf /data/tee
            mv /data/tee-current /data/tee
            echo "checks: /data/tee as it was before the rollback"
            ;;
        esac
    done
    exit 0
fi
boot=$1
shift
[ $# -gt 0 ] || set -- "boot$boot"
# The same checks run against the emulated secure world too (optee-machine/emulator-checks.sh)
# with these set: where the check files are, the TA directory, the data directory, and a
# command that installs the TAs.
share=${KEYSTOW_CHECKS_SHARE:-/usr/share/keystow-optee}
ta_dir=${KEYSTOW_CHECKS_TA_DIR:-/lib/optee_armtz}
work=${KEYSTOW_CHECKS_WORK:-/data/keystow}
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
    # shellcheck disable=SC2059 # (the format is the byte, as an octal escape)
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

# The largest file OP-TEE's default QEMU build seals (3 MiB) and the first two it refuses:
# at 4 MiB mapping both buffers into the TA runs out of page tables (8), at 32 MiB
# registering the shared memory runs out of core heap; then the plaintexts around what the
# TA's heap holds whole. The files are in RAM.
limit() {
    mkdir -p /tmp/limit
    cd /tmp/limit || return
    for mib in 3 4 32; do
        head -c $((mib * 1048576)) /dev/urandom >f$mib
    done
    seal_round_trip 3mib f3
    rm -f f3 f3.blob f3.out
    for mib in 4 32; do
        run "seal-${mib}mib" keystow seal f$mib
        expect "no-blob-${mib}mib" [ ! -e f$mib.blob ]
        rm -f f$mib
    done
    # Plaintexts just under what the sealing TA's 64 KiB heap holds whole take one pass or
    # two, and unseal either way. Sizes from 48865 to 48952 bytes failed with 0xffff000c while
    # the whole buffer was asked for before the operation, which OP-TEE takes from that heap
    # too (the buffer fit, then the operation did not).
    for n in 48857 48865 48872 48881 48904 48936 48945 48952 48960; do
        head -c $n /dev/urandom >b$n
        if ! { keystow seal b$n >/dev/null && keystow unseal b$n.blob >b$n.out 2>"$tmp/stderr"; }; then
            cat "$tmp/stderr"
        fi
        expect "unsealed-$n-bytes" same b$n b$n.out
        rm -f b$n b$n.blob b$n.out
    done
    cd "$work" || return
    rm -rf /tmp/limit
}

# A client that watches the output and changes the input while the TA runs: the TA must
# refuse a bad tag with no plaintext ever visible, and never answer with other bytes.
hostile() {
    head -c 1048576 /dev/urandom >hostile
    run hostile-seal keystow seal hostile
    run hostile-unseal keystow-hostile-unseal hostile hostile.blob
}

# The sealing TA keeps its counters and watermark in RPMB when the TEE has it: OP-TEE's RPMB
# file system names its files in the clear, /<TA UUID>/<object ID>, both in hex.
storage_rpmb() {
    run rpmb-files sh -c 'strings -n 40 /data/rpmb-emu.bin |
        grep -o "/[0-9A-F]\{32\}/[0-9A-F]*" | sort -u'
}

# The rollback of the secure storage: this boot seals A, copies tee-supplicant's directory
# (what an attacker could keep), voids A with a rotation and seals B; the next boot starts
# with the copy put back (--before-supplicant) and runs rollback().
rollback_prepare() {
    printf 'sealed before the copy\n' >rollback-a
    run rollback-seal-a keystow seal rollback-a
    rm -rf /data/tee-copy
    cp -a /data/tee /data/tee-copy
    run rollback-rotate keystow rotate
    printf 'sealed after the rotation\n' >rollback-b
    run rollback-seal-b keystow seal rollback-b
    bind rollback_b_counter "$(field counter)"
    run rollback-info keystow info
}

# After the rollback: what comes back, what stays void, whether the device still works. All
# that runs with OP-TEE keeping the REE FS hash in RPMB (rollback-rpmb-integrity): OP-TEE
# refuses the old copy, and with it the database of TA versions it keeps there, so no TA
# loads at all.
rollback_restored() {
    install_tas
    run rollback-bumpcheck bumpcheck
    run rollback-info-restored keystow info
    run rollback-unseal-a keystow unseal rollback-a.blob
    run rollback-unseal-b keystow unseal rollback-b.blob
    run rollback-selftest keystow selftest
}

# Then whether a counter issued before is issued again (expected-rollback-<storage>.txt).
rollback() {
    rollback_restored
    printf 'sealed after the rollback\n' >rollback-c
    run rollback-seal-c keystow seal rollback-c
    expect rollback-counter-not-reissued [ "$(field counter)" -gt "$(value rollback_b_counter)" ]
    run rollback-unseal-c keystow unseal rollback-c.blob
    run rollback-info-end keystow info
}

# The rolled-back storage replaced by the newest one, which the hash in RPMB matches.
rollback_recover() {
    install_tas
    run recover-bumpcheck bumpcheck
    run recover-info keystow info
    run recover-unseal-a keystow unseal rollback-a.blob
    run recover-unseal-b keystow unseal rollback-b.blob
}

# Large files on an OP-TEE built for them; in RAM (the data disk is small), with the time
# each way.
large() {
    install_tas
    run large-provision keystow provision
    mkdir -p /tmp/large
    cd /tmp/large || return
    for mib in 16 64; do
        head -c $((mib * 1048576)) /dev/urandom >f$mib
        start=$(cut -d' ' -f1 /proc/uptime)
        seal_round_trip "${mib}mib" f$mib
        echo "time for ${mib} MiB, seal and unseal: $(awk -v a="$start" -v b="$(cut -d' ' -f1 /proc/uptime)" 'BEGIN { print b - a }') s"
        rm -f f$mib f$mib.blob f$mib.out
    done
    cd "$work" || return
}

# Updates between boots, over one data disk (optee-machine/update.sh boots each part with the
# TAs and the OP-TEE OS it names): a blob voided before the first update, one kept, and one
# sealed after each update, all checked at every boot.
update_before() {
    install_tas
    run update-provision keystow provision
    printf 'voided before the updates\n' >update-void
    run update-seal-void keystow seal update-void
    run update-rotate keystow rotate
    printf 'sealed before the updates\n' >update-kept
    run update-seal-kept keystow seal update-kept
    bind update_counter "$(field counter)"
    run update-info-before keystow info
}

# update_boot PREFIX: what every boot after an update checks first: the counter TA, the same
# device (dev_tag, watermark), the blobs sealed before.
update_boot() {
    install_tas
    run "$1-bumpcheck" bumpcheck
    run "$1-info" keystow info
    run "$1-unseal-kept" keystow unseal update-kept.blob
    run "$1-unseal-void" keystow unseal update-void.blob
}

# update_seal PREFIX FILE: a new seal after the update; its counter above every earlier one.
update_seal() {
    printf 'sealed after the update\n' >"$2"
    run "$1-seal" keystow seal "$2"
    counter=$(field counter)
    expect "$1-counter-above" [ "$counter" -gt "$(value update_counter)" ]
    bind update_counter "$counter"
    run "$1-unseal" keystow unseal "$2.blob"
}

update_ta() {
    update_boot update-ta
    update_seal update-ta update-after-ta
}

update_os() {
    update_boot update-os
    run update-os-unseal-after-ta keystow unseal update-after-ta.blob
    run update-os-selftest keystow selftest
    update_seal update-os update-after-os
}

# The older TAs: OP-TEE keeps the highest version of each TA it has loaded (ta_ver.db, in its
# secure storage) and refuses to load a lower one.
update_downgrade() {
    install_tas
    run downgrade-bumpcheck bumpcheck
    run downgrade-info keystow info
    run downgrade-unseal-kept keystow unseal update-kept.blob
}

update_restored() {
    update_boot update-restored
    run update-restored-unseal-after-ta keystow unseal update-after-ta.blob
    run update-restored-unseal-after-os keystow unseal update-after-os.blob
    update_seal update-restored update-after-restore
}

echo "keystow-optee boot $boot: checks: $*"
for part in "$@"; do
    expected=$share/expected-$part.txt
    checked=
    case $part in
    boot1) boot1 ;;
    boot2) boot2 ;;
    limit) limit ;;
    hostile) hostile ;;
    storage-rpmb) storage_rpmb ;;
    rollback-prepare) rollback_prepare ;;
    rollback-reefs | rollback-rpmb) rollback ;;
    rollback-rpmb-integrity) rollback_restored ;;
    rollback-recover) rollback_recover ;;
    large) large ;;
    update-before) update_before ;;
    update-ta) update_ta ;;
    update-os) update_os ;;
    update-downgrade) update_downgrade ;;
    update-restored) update_restored ;;
    *) echo "checks.sh: no part $part"; fail "$part"; continue ;;
    esac
    # Every section of the part's expected file must have been checked.
    # shellcheck disable=SC2013 # (section names are single words)
    for section in $(sed -n 's/^\[\(.*\)\]$/\1/p' "$expected"); do
        case "$checked" in
        *" $section "*) ;;
        *) echo "expected-$part.txt: section [$section] was never checked"; fail "$section" ;;
        esac
    done
done
rm -rf "$tmp"
if [ -z "$failed" ]; then
    echo "keystow-optee boot $boot: every check passed"
else
    echo "keystow-optee boot $boot: failed:$failed"
fi

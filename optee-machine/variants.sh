# shellcheck shell=bash
# The OP-TEE machine's variants, each a configuration a device could ship, defined here and
# nowhere else: build.sh builds them, boot.sh boots them, powercut.sh cuts their power,
# bench/device.sh times them, .ci/run runs one stage for each (.ci/stages/optee.sh VARIANT),
# and CONTRIBUTING.md's table says what each showed. Each variant checks only what it adds to the default one.
#
# variant_of NAME sets, for the variant NAME (status 1 for a name it does not know):
#   title           what it shows, as CI's stage names it
#   os_flags        OP-TEE OS's make variables (none: OP-TEE's QEMU build, REE FS, 8 page
#                   tables); each set builds its own OP-TEE OS once into the cache
#   cpu             QEMU's CPU: cortex-a15 (ARMv7-A, as most 32-bit devices), or max (an
#                   ARMv8-A core running 32-bit, with the crypto extensions)
#   client          the TEE client on the machine: optee-client (optee_client 4.10.0),
#                   optee-client-rpmb-file (the same, its tee-supplicant emulating the RPMB
#                   partition in a file on the data disk: patches/, test machines only), or
#                   debian (Debian 12's libteec1 and tee-supplicant, the programs built
#                   against its optee-client-dev)
#   ta_flags        the TAs' make variables
#   boots           what each boot over the one data disk runs: boot N the Nth word, the
#                   parts of guest/checks.sh joined by commas
#   boot_timeout    seconds one boot may take (KEYSTOW_QEMU_TIMEOUT overrides it)
#   largest_mib     the largest file, in MiB, its OP-TEE seals (INTEGRATING.md, "File size")
#   emulator_checks yes: before booting, the same checks run against the emulated secure
#                   world (emulator-checks.sh), whose answers must be OP-TEE's

variants=(default rpmb rpmb-integrity large debian ce)

# shellcheck disable=SC2034 # (the scripts that source this file read them)
variant_of() {
    local rpmb="CFG_RPMB_FS=y CFG_RPMB_WRITE_KEY=y CFG_RPMB_TESTKEY=y"
    os_flags="" cpu=cortex-a15 client=optee-client ta_flags="" boot_timeout=300 emulator_checks=no largest_mib=3
    case $1 in
    default)
        # Every check across a reboot, the largest file it seals and the first it refuses,
        # the hostile client, and the rollback of the secure storage (a third boot), which
        # this storage cannot detect.
        title="keystow and bumpcheck on OP-TEE under qemu-system-arm"
        boots="boot1,limit,hostile boot2,rollback-prepare rollback-reefs"
        emulator_checks=yes
        ;;
    rpmb)
        # The setting INTEGRATING.md recommends: the counters in RPMB, REE FS integrity not
        # kept there, and a sealing TA that refuses any other storage for its counters.
        title="OP-TEE with RPMB: across a reboot, and the rollback"
        os_flags="$rpmb CFG_REE_FS_INTEGRITY_RPMB=n"
        client=optee-client-rpmb-file
        ta_flags=CFG_SEALING_REQUIRE_RPMB=y
        boots="boot1,storage-rpmb boot2,rollback-prepare rollback-rpmb"
        ;;
    rpmb-integrity)
        # OP-TEE's default once RPMB is on: the REE FS hash in RPMB too. Its own TA store
        # off, else a rolled-back REE FS keeps every TA from loading (ta/README.md). A
        # fourth boot puts the newest storage back.
        title="OP-TEE with RPMB and REE FS integrity: the rollback fails closed"
        os_flags="$rpmb CFG_SECSTOR_TA=n"
        client=optee-client-rpmb-file
        ta_flags=CFG_SEALING_REQUIRE_RPMB=y
        boots="boot1 boot2,rollback-prepare rollback-rpmb-integrity rollback-recover"
        ;;
    large)
        # Page tables made per TA and a larger core heap: 16 MiB and 64 MiB sealed and
        # unsealed byte for byte. 64 MiB each way takes about 35 s under QEMU on an idle
        # machine; more on a busy one.
        title="OP-TEE for large files: 16 MiB and 64 MiB"
        os_flags="CFG_WITH_LPAE=y CFG_CORE_PREALLOC_EL0_TBLS=y CFG_CORE_HEAP_SIZE=393216"
        boots="large"
        boot_timeout=1200
        largest_mib=64
        ;;
    ce)
        # An ARMv8-A core running 32-bit (a Cortex-A53 or A35 device), with OP-TEE's AES,
        # GHASH and SHA on its crypto extensions instead of in C: every seal and unseal
        # path, the heap boundary and the hostile client on that code, across a reboot.
        title="OP-TEE on a CPU with the ARMv8 crypto extensions"
        os_flags="CFG_CRYPTO_WITH_CE=y"
        cpu=max
        boots="boot1,limit,hostile boot2"
        ;;
    debian)
        # The default OP-TEE with Debian 12's own client, whose optee-client-dev has no
        # teec.pc: every check across a reboot.
        title="OP-TEE with Debian's TEE client"
        client=debian
        boots="boot1 boot2"
        ;;
    *) return 1 ;;
    esac
}

# variant_or_usage NAME: variant_of NAME, or the usage line naming every variant and exit 2.
variant_or_usage() {
    variant_of "$1" && return 0
    echo "usage: $0 [$(
        IFS='|'
        echo "${variants[*]}"
    )]" >&2
    exit 2
}

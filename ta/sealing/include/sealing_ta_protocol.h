/*
 * The sealing TA's command protocol: the one contract between the TA and its clients
 * (keystow, the tests). C, so that the TA, built with a TEE's dev kit, includes it too.
 * Integers inside buffers are big-endian.
 *
 *   id    command    param types  slot 0                          slot 1
 *   0x00  info       0x0006       MEMREF_TEMP_OUTPUT, 32 B        -
 *   0x01  provision  0            -                               -
 *   0x10  seal       0x0065       MEMREF_TEMP_INPUT, plaintext n  MEMREF_TEMP_OUTPUT, n + 52 B
 *   0x11  unseal     0x0065       MEMREF_TEMP_INPUT, blob m >= 52 MEMREF_TEMP_OUTPUT, m - 52 B
 *   0x20  rotate     0            -                               -
 *   0x30  zeroize    0            -                               -
 *   0xF0  selftest   0x0006       MEMREF_TEMP_OUTPUT, 8 B         -
 *
 * Output slots must be exactly the size given: a smaller one is answered with
 * TEE_ERROR_SHORT_BUFFER and the size needed, a larger one with TEE_ERROR_BAD_PARAMETERS.
 * Sessions are opened with the public login and no parameters.
 *
 * Info reply (32 bytes): [0] format major 1; [1] format minor 0; [2,4) flags (bit 0: a root
 * key exists; bit 1: the counters and the watermark are in replay-protected storage);
 * [4,12) dev_tag; [12,20) seal_floor; [20,28) accepted; [28,32) 0.
 *
 * Blob (n + 52 bytes): [0,4) "KSTW"; [4] version 1; [5] algorithm 1 (AES-256-GCM, the
 * 24-byte header as associated data); [6,8) flags 0; [8,16) dev_tag; [16,24) counter;
 * [24,36) nonce; [36,36+n) ciphertext; [36+n,52+n) GCM tag.
 *
 * Self-test reply (8 bytes): a bitmap; bit 0 seal, 1 unseal, 2 match, 3 tamper rejected,
 * 4 rollback rejected.
 *
 * The defines below name every size, offset and bit of these tables; the TA and its clients
 * use the names, never the numbers.
 *
 * Results: see ta/README.md.
 */
#ifndef SEALING_TA_PROTOCOL_H
#define SEALING_TA_PROTOCOL_H

#define SEALING_TA_UUID_TEXT "3f7a1c92-5d84-4b6e-8f21-9c0d5e6b7a31"
/* The same UUID as a TEE_UUID / TEEC_UUID initialiser. */
#define SEALING_TA_UUID_INIT                               \
    {                                                      \
        0x3f7a1c92, 0x5d84, 0x4b6e,                        \
        {                                                  \
            0x8f, 0x21, 0x9c, 0x0d, 0x5e, 0x6b, 0x7a, 0x31 \
        }                                                  \
    }

#define SEALING_TA_CMD_INFO 0x00u
#define SEALING_TA_CMD_PROVISION 0x01u
#define SEALING_TA_CMD_SEAL 0x10u
#define SEALING_TA_CMD_UNSEAL 0x11u
#define SEALING_TA_CMD_ROTATE 0x20u
#define SEALING_TA_CMD_ZEROIZE 0x30u
#define SEALING_TA_CMD_SELFTEST 0xF0u

#define SEALING_TA_DEV_TAG_SIZE 8u

#define SEALING_TA_INFO_SIZE 32u
#define SEALING_TA_INFO_FORMAT_MAJOR_OFFSET 0u /* 1 byte */
#define SEALING_TA_INFO_FORMAT_MINOR_OFFSET 1u /* 1 byte */
#define SEALING_TA_INFO_FLAGS_OFFSET 2u        /* 2 bytes */
#define SEALING_TA_INFO_DEV_TAG_OFFSET 4u      /* SEALING_TA_DEV_TAG_SIZE bytes */
#define SEALING_TA_INFO_SEAL_FLOOR_OFFSET 12u  /* 8 bytes */
#define SEALING_TA_INFO_ACCEPTED_OFFSET 20u    /* 8 bytes */
#define SEALING_TA_INFO_FORMAT_MAJOR 1u
#define SEALING_TA_INFO_FORMAT_MINOR 0u
#define SEALING_TA_INFO_FLAG_PROVISIONED 0x0001u
#define SEALING_TA_INFO_FLAG_REPLAY_PROTECTED 0x0002u

#define SEALING_TA_BLOB_HEADER_SIZE 24u
#define SEALING_TA_BLOB_NONCE_SIZE 12u
#define SEALING_TA_BLOB_TAG_SIZE 16u
#define SEALING_TA_BLOB_OVERHEAD 52u /* header + nonce + tag */
#define SEALING_TA_BLOB_MAGIC \
    "KSTW" /* SEALING_TA_BLOB_MAGIC_SIZE bytes, no terminator in the blob */
#define SEALING_TA_BLOB_MAGIC_SIZE 4u
#define SEALING_TA_BLOB_VERSION 1u
#define SEALING_TA_BLOB_ALGORITHM 1u  /* AES-256-GCM, the header as associated data */
#define SEALING_TA_BLOB_FLAGS_SIZE 2u /* all zero */
#define SEALING_TA_BLOB_COUNTER_SIZE 8u
#define SEALING_TA_BLOB_MAGIC_OFFSET 0u
#define SEALING_TA_BLOB_VERSION_OFFSET 4u
#define SEALING_TA_BLOB_ALGORITHM_OFFSET 5u
#define SEALING_TA_BLOB_FLAGS_OFFSET 6u
#define SEALING_TA_BLOB_DEV_TAG_OFFSET 8u
#define SEALING_TA_BLOB_COUNTER_OFFSET 16u
#define SEALING_TA_BLOB_NONCE_OFFSET SEALING_TA_BLOB_HEADER_SIZE /* 24 */
#define SEALING_TA_BLOB_CIPHERTEXT_OFFSET \
    (SEALING_TA_BLOB_NONCE_OFFSET + SEALING_TA_BLOB_NONCE_SIZE) /* 36 */
/* The tag follows the n bytes of ciphertext. */
#define SEALING_TA_BLOB_TAG_OFFSET(n) (SEALING_TA_BLOB_CIPHERTEXT_OFFSET + (n))

#define SEALING_TA_SELFTEST_SIZE 8u
/* Bit positions in the bitmap, and the masks made of them. */
#define SEALING_TA_SELFTEST_SEAL_BIT 0u
#define SEALING_TA_SELFTEST_UNSEAL_BIT 1u
#define SEALING_TA_SELFTEST_MATCH_BIT 2u
#define SEALING_TA_SELFTEST_TAMPER_REJECTED_BIT 3u
#define SEALING_TA_SELFTEST_ROLLBACK_REJECTED_BIT 4u
#define SEALING_TA_SELFTEST_SEAL (1u << SEALING_TA_SELFTEST_SEAL_BIT)
#define SEALING_TA_SELFTEST_UNSEAL (1u << SEALING_TA_SELFTEST_UNSEAL_BIT)
#define SEALING_TA_SELFTEST_MATCH (1u << SEALING_TA_SELFTEST_MATCH_BIT)
#define SEALING_TA_SELFTEST_TAMPER_REJECTED (1u << SEALING_TA_SELFTEST_TAMPER_REJECTED_BIT)
#define SEALING_TA_SELFTEST_ROLLBACK_REJECTED (1u << SEALING_TA_SELFTEST_ROLLBACK_REJECTED_BIT)
#define SEALING_TA_SELFTEST_PASS_MASK 0x1Fu /* all five */

#endif

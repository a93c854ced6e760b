/*
 * Seals a fixed text under a random key and device tag, then opens the blob unchanged, with each
 * single bit flipped, and under a raised watermark. Each check that passes sets its own bit in the
 * result; if sealing fails, the others are skipped and 0 is returned.
 */
#include "sealing_selftest.h"

#include "sealing_blob.h"

#include <string.h>

#define PLAINTEXT "sealing TA self-test: ephemeral key, ephemeral counter"
#define PLAINTEXT_SIZE (sizeof PLAINTEXT - 1)
#define BLOB_SIZE (PLAINTEXT_SIZE + SEALING_TA_BLOB_OVERHEAD)
#define COUNTER 41u

/* Every single-bit change anywhere in the blob must be refused. */
static int every_flip_rejected(const uint8_t key[32], const struct blob_policy *policy,
                               uint8_t *blob, uint8_t *out)
{
    for (size_t bit = 0; bit < BLOB_SIZE * 8; ++bit) {
        uint8_t mask = (uint8_t)(1u << (bit % 8));
        blob[bit / 8] ^= mask;
        TEE_Result res = blob_open(key, policy, blob, BLOB_SIZE, out);
        /* Undone before the result is looked at, so even an early return leaves the blob intact
           for the caller's watermark check. */
        blob[bit / 8] ^= mask;
        if (res == TEE_SUCCESS)
            return 0;
    }
    return 1;
}

uint64_t sealing_selftest(void)
{
    uint8_t key[32];
    struct blob_policy policy = {.seal_floor = 0, .accepted = COUNTER};
    uint8_t blob[BLOB_SIZE];
    uint8_t opened[PLAINTEXT_SIZE];
    uint64_t bits = 0;

    TEE_GenerateRandom(key, sizeof key);
    TEE_GenerateRandom(policy.dev_tag, sizeof policy.dev_tag);
    if (blob_seal(key, policy.dev_tag, COUNTER, PLAINTEXT, PLAINTEXT_SIZE, blob) == TEE_SUCCESS) {
        bits |= SEALING_TA_SELFTEST_SEAL;
        if (blob_open(key, &policy, blob, BLOB_SIZE, opened) == TEE_SUCCESS) {
            bits |= SEALING_TA_SELFTEST_UNSEAL;
            if (memcmp(opened, PLAINTEXT, PLAINTEXT_SIZE) == 0)
                bits |= SEALING_TA_SELFTEST_MATCH;
        }
        if (every_flip_rejected(key, &policy, blob, opened))
            bits |= SEALING_TA_SELFTEST_TAMPER_REJECTED;
        /* The same authentic blob once the watermark has passed its counter. */
        struct blob_policy raised = policy;
        /* Floor and accepted both become 42, which puts counter 41 just below a range that still
           holds one counter. Only the watermark's own result counts, not just any failure. */
        raised.seal_floor = COUNTER + 1;
        raised.accepted = COUNTER + 1;
        if (blob_open(key, &raised, blob, BLOB_SIZE, opened) == TEE_ERROR_ITEM_NOT_FOUND)
            bits |= SEALING_TA_SELFTEST_ROLLBACK_REJECTED;
    }
    TEE_MemFill(key, 0, sizeof key);
    return bits;
}

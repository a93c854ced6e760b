/*
 * Sealing and opening blobs (layout: sealing_ta_protocol.h). AES-256-GCM under the root key
 * with the 24-byte header as associated data, so neither the device tag nor the counter can
 * be changed without the tag failing.
 */
#ifndef SEALING_BLOB_H
#define SEALING_BLOB_H

#include <sealing_ta_protocol.h>
#include <tee_internal_api.h>

#include <stddef.h>
#include <stdint.h>

/* Which blobs an unseal accepts: this device's, with seal_floor <= counter <= accepted. */
struct blob_policy {
    uint8_t dev_tag[SEALING_TA_DEV_TAG_SIZE];
    uint64_t seal_floor;
    uint64_t accepted;
};

/* Seals `plaintext` (n bytes) into `blob`, exactly n + 52 bytes. */
TEE_Result blob_seal(const uint8_t key[32], const uint8_t dev_tag[SEALING_TA_DEV_TAG_SIZE],
                     uint64_t counter, const void *plaintext, size_t n, uint8_t *blob);

/*
 * Checks `blob` (m >= 52 bytes) against `policy` and the key, and writes its plaintext into
 * `plaintext`, exactly m - 52 bytes. Results: TEE_ERROR_BAD_FORMAT (a header this TA does not
 * write), TEE_ERROR_ACCESS_DENIED (another device's), TEE_ERROR_ITEM_NOT_FOUND (below the
 * watermark), TEE_ERROR_SECURITY (a counter never issued, or authentication failed),
 * TEE_ERROR_GENERIC / TEE_ERROR_OUT_OF_MEMORY (the TEE failed). Both buffers may be the
 * client's, which it can read and change during the call: `blob` is read once, byte by byte,
 * into the TA's memory, and `plaintext` is written only once the tag has verified. On a
 * failure it holds nothing the TA wrote but zeros.
 */
TEE_Result blob_open(const uint8_t key[32], const struct blob_policy *policy, const uint8_t *blob,
                     size_t m, uint8_t *plaintext);

#endif

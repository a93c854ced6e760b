/* AES-256-GCM operations of the sealing TA, each for one message under the root key. */
#ifndef SEALING_GCM_H
#define SEALING_GCM_H

#include <tee_internal_api.h>

#include <stddef.h>
#include <stdint.h>

#define SEALING_GCM_BLOCK_SIZE 16u

/* An operation in `mode` keyed with `key`, initialised for one message with this nonce
 * (SEALING_TA_BLOB_NONCE_SIZE bytes) and a full-size tag. */
TEE_Result gcm_start(const uint8_t key[32], uint32_t mode, const uint8_t *nonce, size_t payload,
                     TEE_OperationHandle *operation);

#endif

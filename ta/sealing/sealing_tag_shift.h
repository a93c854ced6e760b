/*
 * Checking a blob's tag without decrypting it. GCM's tag is GHASH, under the hash key
 * H = E(K, 0), over the associated data and the ciphertext, each padded to whole blocks,
 * then a block L of both lengths; masked with E(K, J0). An operation fed the header (padded)
 * and the ciphertext both as associated data, and no payload, hashes the same blocks but
 * for the lengths block L', so its tag is the blob's XOR (L ^ L')·H: the blob's tag verifies
 * exactly when that one does. The cost is GHASH alone, no AES over the ciphertext.
 */
#ifndef SEALING_TAG_SHIFT_H
#define SEALING_TAG_SHIFT_H

#include <tee_internal_api.h>

#include <stddef.h>
#include <stdint.h>

/*
 * Into `shift`: (L ^ L')·H for `header_size` bytes of associated data and `n` of ciphertext
 * against their header_size rounded up to a block plus n of associated data alone, under
 * `key`. H comes from two tags of messages without payload under `nonce` (the blob's), which
 * never leave the TA. `shift` is key-derived: it stays in the TA's memory, and the caller
 * wipes it.
 */
TEE_Result tag_shift(const uint8_t key[32], const uint8_t *nonce, size_t header_size, size_t n,
                     uint8_t shift[16]);

#endif

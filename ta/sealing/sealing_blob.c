#include "sealing_blob.h"

#include "sealing_bytes.h"
#include "sealing_gcm.h"
#include "sealing_tag_shift.h"

#include <string.h>

static void write_header(uint8_t *header, const uint8_t dev_tag[SEALING_TA_DEV_TAG_SIZE],
                         uint64_t counter)
{
    memcpy(header + SEALING_TA_BLOB_MAGIC_OFFSET, SEALING_TA_BLOB_MAGIC,
           SEALING_TA_BLOB_MAGIC_SIZE);
    header[SEALING_TA_BLOB_VERSION_OFFSET] = SEALING_TA_BLOB_VERSION;
    header[SEALING_TA_BLOB_ALGORITHM_OFFSET] = SEALING_TA_BLOB_ALGORITHM;
    memset(header + SEALING_TA_BLOB_FLAGS_OFFSET, 0, SEALING_TA_BLOB_FLAGS_SIZE);
    memcpy(header + SEALING_TA_BLOB_DEV_TAG_OFFSET, dev_tag, SEALING_TA_DEV_TAG_SIZE);
    put_u64_be(header + SEALING_TA_BLOB_COUNTER_OFFSET, counter);
}

static int header_is_ours(const uint8_t *header)
{
    return memcmp(header + SEALING_TA_BLOB_MAGIC_OFFSET, SEALING_TA_BLOB_MAGIC,
                  SEALING_TA_BLOB_MAGIC_SIZE) == 0 &&
           header[SEALING_TA_BLOB_VERSION_OFFSET] == SEALING_TA_BLOB_VERSION &&
           header[SEALING_TA_BLOB_ALGORITHM_OFFSET] == SEALING_TA_BLOB_ALGORITHM &&
           header[SEALING_TA_BLOB_FLAGS_OFFSET] == 0 &&
           header[SEALING_TA_BLOB_FLAGS_OFFSET + 1] == 0;
}

TEE_Result blob_seal(const uint8_t key[32], const uint8_t dev_tag[SEALING_TA_DEV_TAG_SIZE],
                     uint64_t counter, const void *plaintext, size_t n, uint8_t *blob)
{
    /* Header and nonce are made in the TA's own memory, then copied out: what the client
     * can see of the output buffer while the TA works is never what the TA reads back. */
    uint8_t header[SEALING_TA_BLOB_HEADER_SIZE];
    uint8_t nonce[SEALING_TA_BLOB_NONCE_SIZE];
    uint8_t tag[SEALING_TA_BLOB_TAG_SIZE];
    size_t tag_size = sizeof tag;
    size_t written = n;
    write_header(header, dev_tag, counter);
    TEE_GenerateRandom(nonce, sizeof nonce);

    TEE_OperationHandle operation = TEE_HANDLE_NULL;
    TEE_Result res = gcm_start(key, TEE_MODE_ENCRYPT, nonce, n, &operation);
    if (res != TEE_SUCCESS)
        return res;
    TEE_AEUpdateAAD(operation, header, sizeof header);
    res = TEE_AEEncryptFinal(operation, plaintext, n, blob + SEALING_TA_BLOB_CIPHERTEXT_OFFSET,
                             &written, tag, &tag_size);
    TEE_FreeOperation(operation);
    if (res == TEE_SUCCESS && (written != n || tag_size != sizeof tag))
        res = TEE_ERROR_GENERIC;
    if (res != TEE_SUCCESS) {
        TEE_MemFill(blob, 0, n + SEALING_TA_BLOB_OVERHEAD);
        return res;
    }
    memcpy(blob, header, sizeof header);
    memcpy(blob + SEALING_TA_BLOB_NONCE_OFFSET, nonce, sizeof nonce);
    memcpy(blob + SEALING_TA_BLOB_TAG_OFFSET(n), tag, sizeof tag);
    return TEE_SUCCESS;
}

static TEE_Result check_header(const uint8_t *header, const struct blob_policy *policy)
{
    if (!header_is_ours(header))
        return TEE_ERROR_BAD_FORMAT;
    if (memcmp(header + SEALING_TA_BLOB_DEV_TAG_OFFSET, policy->dev_tag, SEALING_TA_DEV_TAG_SIZE) !=
        0)
        return TEE_ERROR_ACCESS_DENIED;
    /* The range is checked before the tag, so that a blob voided by rotate says so rather
     * than only failing under the new key. */
    uint64_t counter = get_u64_be(header + SEALING_TA_BLOB_COUNTER_OFFSET);
    if (counter < policy->seal_floor)
        return TEE_ERROR_ITEM_NOT_FOUND;
    if (counter > policy->accepted)
        return TEE_ERROR_SECURITY;
    return TEE_SUCCESS;
}

/*
 * Unsealing and the client's memory. On OP-TEE both memory references are the client's
 * shared memory: it can read the output and change the input while the TA runs. So no byte
 * the key decrypts reaches such an output before the tag has verified, and every ciphertext
 * byte is read from the client once, into the TA's own memory, before the cipher sees it:
 * what is authenticated is what is decrypted.
 *
 * Where the TEE says no client can reach either buffer (TEE_CheckMemoryAccessRights without
 * TEE_MEMORY_ACCESS_ANY_OWNER: the emulator, whose references are its own copies), one call
 * decrypts straight into the output, which is wiped if the tag fails. Otherwise, where the
 * TA gets a private buffer for the whole plaintext (small blobs on OP-TEE), one pass
 * decrypts into it, checks the tag and copies it out. Where it cannot (OP-TEE's TA heap is
 * TA_DATA_SIZE), two passes in chunks: the first checks the tag without decrypting
 * (sealing_tag_shift.h: GHASH alone, a fraction of a decryption); only then the second
 * decrypts each chunk from the TA's copy straight into the output, and checks the tag again.
 * If the client changed the input between the passes, the second check fails and the output
 * is wiped; what it could see before was keystream of a nonce whose blob the first pass had
 * authenticated, which the plaintext it would have received gives away anyway.
 */

/* A multiple of the AES block, read from the client in one piece: 64 TEE calls per MiB and
 * pass. It fits a 64 KiB TA heap with room to spare for a whole plaintext of up to 47 KiB. */
#define CHUNK_SIZE (16u * 1024u)

/* OP-TEE's GCM hashes associated data in bulk only from a block boundary, and a block at a
 * time through a copy otherwise; TEE_Malloc aligns to 8 bytes on 32-bit ARM. So the chunk
 * starts on a block boundary of its allocation. */
#define CHUNK_ALLOCATION (CHUNK_SIZE + SEALING_GCM_BLOCK_SIZE - 1u)

static uint8_t *block_aligned(uint8_t *allocation)
{
    uintptr_t address = (uintptr_t)allocation;
    return allocation +
           (SEALING_GCM_BLOCK_SIZE - address % SEALING_GCM_BLOCK_SIZE) % SEALING_GCM_BLOCK_SIZE;
}

/* The parts of a blob the TA keeps in its own memory for the whole unseal. */
struct opened_parts {
    uint8_t header[SEALING_TA_BLOB_HEADER_SIZE];
    uint8_t nonce[SEALING_TA_BLOB_NONCE_SIZE];
    uint8_t tag[SEALING_TA_BLOB_TAG_SIZE];
};

/* The next `length` bytes of the client's `ciphertext`, read once into `chunk` (the TA's),
 * decrypted into `plain`. */
static TEE_Result decrypt_chunk(TEE_OperationHandle operation, const uint8_t *ciphertext,
                                size_t length, uint8_t *chunk, uint8_t *plain)
{
    size_t written = length;
    memcpy(chunk, ciphertext, length);
    TEE_Result res = TEE_AEUpdate(operation, chunk, length, plain, &written);
    if (res == TEE_SUCCESS && written != length)
        res = TEE_ERROR_GENERIC;
    return res;
}

/* Everything went through the operation already: the final call only checks `tag`. */
static TEE_Result check_tag(TEE_OperationHandle operation, uint8_t tag[SEALING_TA_BLOB_TAG_SIZE],
                            uint8_t *chunk)
{
    size_t written = 0;
    TEE_Result res =
        TEE_AEDecryptFinal(operation, chunk, 0, chunk, &written, tag, SEALING_TA_BLOB_TAG_SIZE);
    if (res == TEE_ERROR_MAC_INVALID)
        return TEE_ERROR_SECURITY;
    if (res == TEE_SUCCESS && written != 0)
        return TEE_ERROR_GENERIC;
    return res;
}

static size_t chunk_length(size_t n, size_t offset)
{
    return n - offset < CHUNK_SIZE ? n - offset : CHUNK_SIZE;
}

/* The n bytes of `ciphertext` decrypted into `whole`, the TA's own buffer of n bytes, with
 * `operation`, started for this blob. TEE_SUCCESS only if the tag verified. */
static TEE_Result decrypt_into_private(TEE_OperationHandle operation, struct opened_parts *parts,
                                       const uint8_t *ciphertext, size_t n, uint8_t *chunk,
                                       uint8_t *whole)
{
    TEE_Result res = TEE_SUCCESS;
    TEE_AEUpdateAAD(operation, parts->header, sizeof parts->header);
    for (size_t offset = 0; offset < n && res == TEE_SUCCESS; offset += CHUNK_SIZE)
        res = decrypt_chunk(operation, ciphertext + offset, chunk_length(n, offset), chunk,
                            whole + offset);
    return res == TEE_SUCCESS ? check_tag(operation, parts->tag, chunk) : res;
}

/* The n bytes of `ciphertext` decrypted chunk by chunk into `out`, the client's, with
 * `operation`, started for this blob; only for a blob whose tag has verified already.
 * TEE_SUCCESS only if the tag verified again. */
static TEE_Result decrypt_to_client(TEE_OperationHandle operation, struct opened_parts *parts,
                                    const uint8_t *ciphertext, size_t n, uint8_t *chunk,
                                    uint8_t *out)
{
    TEE_Result res = TEE_SUCCESS;
    TEE_AEUpdateAAD(operation, parts->header, sizeof parts->header);
    for (size_t offset = 0; offset < n && res == TEE_SUCCESS; offset += CHUNK_SIZE) {
        size_t length = chunk_length(n, offset);
        res = decrypt_chunk(operation, ciphertext + offset, length, chunk, out + offset);
    }
    return res == TEE_SUCCESS ? check_tag(operation, parts->tag, chunk) : res;
}

/* The zeros that fill the header's last block, as GCM pads associated data. */
#define HEADER_PADDING                                                                 \
    ((SEALING_GCM_BLOCK_SIZE - SEALING_TA_BLOB_HEADER_SIZE % SEALING_GCM_BLOCK_SIZE) % \
     SEALING_GCM_BLOCK_SIZE)

/* The first of two passes: the tag checked with the ciphertext as associated data alone,
 * read chunk by chunk into `chunk`; nothing is decrypted. */
static TEE_Result verify_pass(const uint8_t key[32], struct opened_parts *parts,
                              const uint8_t *ciphertext, size_t n, uint8_t *chunk)
{
    static const uint8_t zeros[SEALING_GCM_BLOCK_SIZE];
    uint8_t expected[SEALING_TA_BLOB_TAG_SIZE];
    TEE_Result res = tag_shift(key, parts->nonce, sizeof parts->header, n, expected);
    if (res != TEE_SUCCESS)
        return res;
    for (size_t i = 0; i < sizeof expected; i++)
        expected[i] ^= parts->tag[i];
    TEE_OperationHandle operation = TEE_HANDLE_NULL;
    res = gcm_start(key, TEE_MODE_DECRYPT, parts->nonce, 0, &operation);
    if (res == TEE_SUCCESS) {
        TEE_AEUpdateAAD(operation, parts->header, sizeof parts->header);
        TEE_AEUpdateAAD(operation, zeros, HEADER_PADDING);
        for (size_t offset = 0; offset < n; offset += CHUNK_SIZE) {
            size_t length = chunk_length(n, offset);
            memcpy(chunk, ciphertext + offset, length);
            TEE_AEUpdateAAD(operation, chunk, length);
        }
        res = check_tag(operation, expected, chunk);
        TEE_FreeOperation(operation);
    }
    TEE_MemFill(expected, 0, sizeof expected);
    return res;
}

/* Both buffers are the TA's alone: one call, the output wiped if the tag fails. */
static TEE_Result open_private(const uint8_t key[32], struct opened_parts *parts,
                               const uint8_t *ciphertext, size_t n, uint8_t *plaintext)
{
    TEE_OperationHandle operation = TEE_HANDLE_NULL;
    TEE_Result res = gcm_start(key, TEE_MODE_DECRYPT, parts->nonce, n, &operation);
    if (res == TEE_SUCCESS) {
        size_t written = n;
        TEE_AEUpdateAAD(operation, parts->header, sizeof parts->header);
        res = TEE_AEDecryptFinal(operation, ciphertext, n, plaintext, &written, parts->tag,
                                 sizeof parts->tag);
        TEE_FreeOperation(operation);
        if (res == TEE_ERROR_MAC_INVALID)
            res = TEE_ERROR_SECURITY;
        else if (res == TEE_SUCCESS && written != n)
            res = TEE_ERROR_GENERIC;
    }
    if (res != TEE_SUCCESS)
        TEE_MemFill(plaintext, 0, n);
    return res;
}

/* True if `buffer` is memory nobody but the TA can reach while it runs. */
static int ta_only(const void *buffer, size_t size, uint32_t access)
{
    return TEE_CheckMemoryAccessRights(access, (void *)buffer, size) == TEE_SUCCESS;
}

/*
 * Through the client's memory: one pass into a private buffer for the whole plaintext,
 * copied out once it verified, or, where the heap has no such buffer, two passes in chunks:
 * verify, then decrypt into the output and verify again. The first pass's operation is
 * allocated before the whole buffer is asked for, so that a buffer granted never leaves the
 * heap too short for the operation (OP-TEE takes both from the TA's heap).
 */
static TEE_Result open_shared(const uint8_t key[32], struct opened_parts *parts,
                              const uint8_t *ciphertext, size_t n, uint8_t *chunk,
                              uint8_t *plaintext)
{
    TEE_OperationHandle operation = TEE_HANDLE_NULL;
    TEE_Result res = gcm_start(key, TEE_MODE_DECRYPT, parts->nonce, n, &operation);
    if (res != TEE_SUCCESS)
        return res;
    uint8_t *whole = n != 0 ? TEE_Malloc(n, TEE_MALLOC_FILL_ZERO) : NULL;
    if (whole || n == 0) {
        res = decrypt_into_private(operation, parts, ciphertext, n, chunk, whole);
        TEE_FreeOperation(operation);
        if (res == TEE_SUCCESS && n != 0)
            memcpy(plaintext, whole, n);
        /* Plaintext does not stay in the TA's heap, whether the tag let it out or not. */
        if (whole)
            TEE_MemFill(whole, 0, n);
        TEE_Free(whole);
        return res;
    }
    /* Its space in the heap goes to the first pass's operations. */
    TEE_FreeOperation(operation);
    res = verify_pass(key, parts, ciphertext, n, chunk);
    if (res != TEE_SUCCESS)
        return res;
    res = gcm_start(key, TEE_MODE_DECRYPT, parts->nonce, n, &operation);
    if (res != TEE_SUCCESS)
        return res;
    res = decrypt_to_client(operation, parts, ciphertext, n, chunk, plaintext);
    TEE_FreeOperation(operation);
    if (res != TEE_SUCCESS)
        TEE_MemFill(plaintext, 0, n);
    return res;
}

TEE_Result blob_open(const uint8_t key[32], const struct blob_policy *policy, const uint8_t *blob,
                     size_t m, uint8_t *plaintext)
{
    if (m < SEALING_TA_BLOB_OVERHEAD)
        return TEE_ERROR_BAD_FORMAT;
    size_t n = m - SEALING_TA_BLOB_OVERHEAD;
    /* The header is checked and authenticated from one copy in the TA's memory, so a client
     * changing its buffer meanwhile cannot make the two differ. */
    struct opened_parts parts;
    memcpy(parts.header, blob, sizeof parts.header);
    memcpy(parts.nonce, blob + SEALING_TA_BLOB_NONCE_OFFSET, sizeof parts.nonce);
    memcpy(parts.tag, blob + SEALING_TA_BLOB_TAG_OFFSET(n), sizeof parts.tag);
    TEE_Result res = check_header(parts.header, policy);
    if (res != TEE_SUCCESS)
        return res;
    const uint8_t *ciphertext = blob + SEALING_TA_BLOB_CIPHERTEXT_OFFSET;
    if (ta_only(blob, m, TEE_MEMORY_ACCESS_READ) &&
        ta_only(plaintext, n, TEE_MEMORY_ACCESS_READ | TEE_MEMORY_ACCESS_WRITE))
        return open_private(key, &parts, ciphertext, n, plaintext);

    uint8_t *allocation = TEE_Malloc(CHUNK_ALLOCATION, TEE_MALLOC_FILL_ZERO);
    if (!allocation)
        return TEE_ERROR_OUT_OF_MEMORY;
    res = open_shared(key, &parts, ciphertext, n, block_aligned(allocation), plaintext);
    TEE_MemFill(allocation, 0, CHUNK_ALLOCATION);
    TEE_Free(allocation);
    return res;
}

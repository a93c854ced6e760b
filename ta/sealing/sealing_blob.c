#include "sealing_blob.h"

#include "sealing_bytes.h"

#include <string.h>

#define NONCE_OFFSET SEALING_TA_BLOB_HEADER_SIZE
#define CIPHERTEXT_OFFSET (NONCE_OFFSET + SEALING_TA_BLOB_NONCE_SIZE)
#define KEY_BITS 256u
#define TAG_BITS (SEALING_TA_BLOB_TAG_SIZE * 8u)

/* An AES-256-GCM operation in `mode` keyed with `key`, initialised for one message. */
static TEE_Result gcm_start(const uint8_t key[32], uint32_t mode, const uint8_t *nonce,
                            size_t payload, TEE_OperationHandle *operation)
{
    TEE_ObjectHandle key_object = TEE_HANDLE_NULL;
    TEE_Attribute attribute;
    TEE_Result res = TEE_AllocateTransientObject(TEE_TYPE_AES, KEY_BITS, &key_object);
    if (res != TEE_SUCCESS)
        return res;
    TEE_InitRefAttribute(&attribute, TEE_ATTR_SECRET_VALUE, key, KEY_BITS / 8);
    res = TEE_PopulateTransientObject(key_object, &attribute, 1);
    if (res == TEE_SUCCESS)
        res = TEE_AllocateOperation(operation, TEE_ALG_AES_GCM, mode, KEY_BITS);
    if (res == TEE_SUCCESS) {
        /* The operation keeps a copy of the key: the object can go at once. */
        res = TEE_SetOperationKey(*operation, key_object);
        if (res == TEE_SUCCESS)
            res = TEE_AEInit(*operation, nonce, SEALING_TA_BLOB_NONCE_SIZE, TAG_BITS,
                             SEALING_TA_BLOB_HEADER_SIZE, payload);
        if (res != TEE_SUCCESS) {
            TEE_FreeOperation(*operation);
            *operation = TEE_HANDLE_NULL;
        }
    }
    TEE_FreeTransientObject(key_object);
    return res;
}

static void write_header(uint8_t *header, const uint8_t dev_tag[SEALING_TA_DEV_TAG_SIZE],
                         uint64_t counter)
{
    memcpy(header, SEALING_TA_BLOB_MAGIC, 4);
    header[4] = SEALING_TA_BLOB_VERSION;
    header[5] = SEALING_TA_BLOB_ALGORITHM;
    header[6] = 0;
    header[7] = 0;
    memcpy(header + SEALING_TA_DEV_TAG_OFFSET, dev_tag, SEALING_TA_DEV_TAG_SIZE);
    put_u64_be(header + SEALING_TA_COUNTER_OFFSET, counter);
}

static int header_is_ours(const uint8_t *header)
{
    return memcmp(header, SEALING_TA_BLOB_MAGIC, 4) == 0 &&
           header[4] == SEALING_TA_BLOB_VERSION && header[5] == SEALING_TA_BLOB_ALGORITHM &&
           header[6] == 0 && header[7] == 0;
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
    res = TEE_AEEncryptFinal(operation, plaintext, n, blob + CIPHERTEXT_OFFSET, &written, tag,
                             &tag_size);
    TEE_FreeOperation(operation);
    if (res == TEE_SUCCESS && (written != n || tag_size != sizeof tag))
        res = TEE_ERROR_GENERIC;
    if (res != TEE_SUCCESS) {
        TEE_MemFill(blob, 0, n + SEALING_TA_BLOB_OVERHEAD);
        return res;
    }
    memcpy(blob, header, sizeof header);
    memcpy(blob + NONCE_OFFSET, nonce, sizeof nonce);
    memcpy(blob + CIPHERTEXT_OFFSET + n, tag, sizeof tag);
    return TEE_SUCCESS;
}

static TEE_Result check_header(const uint8_t *header, const struct blob_policy *policy)
{
    if (!header_is_ours(header))
        return TEE_ERROR_BAD_FORMAT;
    if (memcmp(header + SEALING_TA_DEV_TAG_OFFSET, policy->dev_tag, SEALING_TA_DEV_TAG_SIZE) != 0)
        return TEE_ERROR_ACCESS_DENIED;
    /* The range is checked before the tag, so that a blob voided by rotate says so rather
     * than only failing under the new key. */
    uint64_t counter = get_u64_be(header + SEALING_TA_COUNTER_OFFSET);
    if (counter < policy->seal_floor)
        return TEE_ERROR_ITEM_NOT_FOUND;
    if (counter > policy->accepted)
        return TEE_ERROR_SECURITY;
    return TEE_SUCCESS;
}

TEE_Result blob_open(const uint8_t key[32], const struct blob_policy *policy, const uint8_t *blob,
                     size_t m, uint8_t *plaintext)
{
    if (m < SEALING_TA_BLOB_OVERHEAD)
        return TEE_ERROR_BAD_FORMAT;
    size_t n = m - SEALING_TA_BLOB_OVERHEAD;
    /* The header is checked and authenticated from one copy in the TA's memory, so a client
     * changing its buffer meanwhile cannot make the two differ. */
    uint8_t header[SEALING_TA_BLOB_HEADER_SIZE];
    uint8_t nonce[SEALING_TA_BLOB_NONCE_SIZE];
    uint8_t tag[SEALING_TA_BLOB_TAG_SIZE];
    memcpy(header, blob, sizeof header);
    memcpy(nonce, blob + NONCE_OFFSET, sizeof nonce);
    memcpy(tag, blob + CIPHERTEXT_OFFSET + n, sizeof tag);

    TEE_Result res = check_header(header, policy);
    TEE_OperationHandle operation = TEE_HANDLE_NULL;
    if (res == TEE_SUCCESS)
        res = gcm_start(key, TEE_MODE_DECRYPT, nonce, n, &operation);
    if (res == TEE_SUCCESS) {
        size_t written = n;
        TEE_AEUpdateAAD(operation, header, sizeof header);
        res = TEE_AEDecryptFinal(operation, blob + CIPHERTEXT_OFFSET, n, plaintext, &written,
                                 tag, sizeof tag);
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

/*
 * Builds a keyed AES-GCM operation for one message by way of a transient key object; on success
 * the caller owns the operation and must free it.
 */
#include "sealing_gcm.h"

#include <sealing_ta_protocol.h>

#define KEY_BITS 256u
#define TAG_BITS (SEALING_TA_BLOB_TAG_SIZE * 8u)

TEE_Result gcm_start(const uint8_t key[32], uint32_t mode, const uint8_t *nonce, size_t payload,
                     TEE_OperationHandle *operation)
{
    TEE_ObjectHandle key_object = TEE_HANDLE_NULL;
    TEE_Attribute attribute;
    TEE_Result res = TEE_AllocateTransientObject(TEE_TYPE_AES, KEY_BITS, &key_object);
    if (res != TEE_SUCCESS)
        return res;
    /* The attribute only points at the caller's key; populating the object copies the bytes. */
    TEE_InitRefAttribute(&attribute, TEE_ATTR_SECRET_VALUE, key, KEY_BITS / 8);
    res = TEE_PopulateTransientObject(key_object, &attribute, 1);
    if (res == TEE_SUCCESS)
        res = TEE_AllocateOperation(operation, TEE_ALG_AES_GCM, mode, KEY_BITS);
    if (res == TEE_SUCCESS) {
        /* The operation keeps a copy of the key: the object can go at once. */
        res = TEE_SetOperationKey(*operation, key_object);
        /* Lengths here are in bytes, except the tag's, which is in bits. */
        if (res == TEE_SUCCESS)
            res = TEE_AEInit(*operation, nonce, SEALING_TA_BLOB_NONCE_SIZE, TAG_BITS,
                             SEALING_TA_BLOB_HEADER_SIZE, payload);
        /* A failed allocation skips this, as there is no operation to free. */
        if (res != TEE_SUCCESS) {
            TEE_FreeOperation(*operation);
            *operation = TEE_HANDLE_NULL;
        }
    }
    TEE_FreeTransientObject(key_object);
    return res;
}

// Authenticated encryption with AES-GCM: TEE_AEInit, the associated data, then the payload
// in TEE_AEUpdate calls and the final call. As in OP-TEE (its GCM is a stream mode there too),
// every update gives back exactly as many bytes as it takes.
#include "aes_gcm.h"
#include "api_support.h"
#include "host_hooks.h"

#include <openssl/crypto.h>

using namespace emu::internal_api;

namespace {

// GCM's tag lengths: 96 to 128 bits, in whole bytes.
bool valid_tag_bits(uint32_t bits)
{
    return bits >= 96 && bits <= 128 && bits % 8 == 0;
}

// The operation behind `operation`, which must be active in `mode`.
AeOperation& active(InstanceResources& instance, TEE_OperationHandle operation, uint32_t mode)
{
    auto& op = live<AeOperation>(instance, operation, "an AE call on no operation");
    if (op.mode != mode)
        panic(TEE_ERROR_BAD_STATE, "an AE call in the wrong mode for the operation");
    if (!op.cipher)
        panic(TEE_ERROR_BAD_STATE, "an AE call without TEE_AEInit");
    return op;
}

// Ends the active state, whatever happens next: the next message starts with TEE_AEInit.
AesGcm take_cipher(AeOperation& op)
{
    AesGcm cipher = std::move(*op.cipher);
    op.cipher.reset();
    return cipher;
}

// What a decryption's tag check returns to the TA, shown to a test's hook first.
TEE_Result tag_checked(TEE_Result result)
{
    if (host_hooks().decrypt_final)
        host_hooks().decrypt_final(result);
    return result;
}

} // namespace

extern "C" {

TEE_Result TEE_AEInit(TEE_OperationHandle operation, const void* nonce, size_t nonceLen, uint32_t tagLen,
                      size_t AADLen, size_t payloadLen)
{
    InstanceResources& instance = current_instance(__func__);
    auto& op = live<AeOperation>(instance, operation, "TEE_AEInit of no operation");
    if (op.cipher)
        panic(TEE_ERROR_BAD_STATE, "TEE_AEInit of an active operation");
    if (op.key.size == 0)
        panic(TEE_ERROR_BAD_STATE, "TEE_AEInit without a key");
    if (!nonce || nonceLen == 0 || nonceLen > GCM_NONCE_MAX_SIZE)
        panic(TEE_ERROR_BAD_PARAMETERS, "a GCM nonce must be 1 to 128 bytes");
    if (!valid_tag_bits(tagLen))
        return TEE_ERROR_NOT_SUPPORTED;
    (void)AADLen; // both lengths are for CCM, which needs them in advance
    (void)payloadLen;
    auto direction = op.mode == TEE_MODE_ENCRYPT ? AesGcm::Direction::Encrypt : AesGcm::Direction::Decrypt;
    auto cipher = AesGcm::start(direction, op.key.value(), {static_cast<const uint8_t*>(nonce), nonceLen});
    if (!cipher)
        panic(TEE_ERROR_GENERIC, "the cipher failed to start");
    op.cipher = std::move(*cipher);
    op.tag_size = tagLen / 8;
    op.payload_started = false;
    return TEE_SUCCESS;
}

void TEE_AEUpdateAAD(TEE_OperationHandle operation, const void* AADdata, size_t AADdataLen)
{
    InstanceResources& instance = current_instance(__func__);
    auto& op = live<AeOperation>(instance, operation, "TEE_AEUpdateAAD of no operation");
    if (!op.cipher)
        panic(TEE_ERROR_BAD_STATE, "TEE_AEUpdateAAD without TEE_AEInit");
    if (op.payload_started)
        panic(TEE_ERROR_BAD_STATE, "TEE_AEUpdateAAD after the payload");
    require_buffer(AADdata, AADdataLen, "associated data at null");
    if (!op.cipher->add_aad({static_cast<const uint8_t*>(AADdata), AADdataLen}))
        panic(TEE_ERROR_GENERIC, "the cipher failed");
}

TEE_Result TEE_AEUpdate(TEE_OperationHandle operation, const void* srcData, size_t srcLen, void* destData,
                        size_t* destLen)
{
    InstanceResources& instance = current_instance(__func__);
    auto& op = live<AeOperation>(instance, operation, "TEE_AEUpdate of no operation");
    if (!op.cipher)
        panic(TEE_ERROR_BAD_STATE, "TEE_AEUpdate without TEE_AEInit");
    if (!destLen)
        panic(TEE_ERROR_BAD_PARAMETERS, "TEE_AEUpdate without a length");
    require_buffer(srcData, srcLen, "payload at null");
    // Too small a buffer changes nothing: the TA may call again with a larger one.
    if (*destLen < srcLen) {
        *destLen = srcLen;
        return TEE_ERROR_SHORT_BUFFER;
    }
    require_buffer(destData, srcLen, "payload to null");
    if (!op.cipher->update({static_cast<const uint8_t*>(srcData), srcLen}, static_cast<uint8_t*>(destData)))
        panic(TEE_ERROR_GENERIC, "the cipher failed");
    op.payload_started = op.payload_started || srcLen != 0;
    *destLen = srcLen;
    return TEE_SUCCESS;
}

TEE_Result TEE_AEEncryptFinal(TEE_OperationHandle operation, const void* srcData, size_t srcLen,
                              void* destData, size_t* destLen, void* tag, size_t* tagLen)
{
    InstanceResources& instance = current_instance(__func__);
    auto& op = active(instance, operation, TEE_MODE_ENCRYPT);
    if (!destLen || !tagLen)
        panic(TEE_ERROR_BAD_PARAMETERS, "TEE_AEEncryptFinal without lengths");
    require_buffer(srcData, srcLen, "plaintext at null");
    // Too small a buffer changes nothing: the TA may call again with larger ones.
    bool too_short = false;
    if (*destLen < srcLen) {
        *destLen = srcLen;
        too_short = true;
    }
    if (*tagLen < op.tag_size) {
        *tagLen = op.tag_size;
        too_short = true;
    }
    if (too_short)
        return TEE_ERROR_SHORT_BUFFER;
    require_buffer(destData, srcLen, "ciphertext to null");
    require_buffer(tag, op.tag_size, "tag to null");

    AesGcm cipher = take_cipher(op);
    auto* out = static_cast<uint8_t*>(destData);
    if (!cipher.update({static_cast<const uint8_t*>(srcData), srcLen}, out) ||
        !cipher.finish_encrypt({static_cast<uint8_t*>(tag), op.tag_size}))
        panic(TEE_ERROR_GENERIC, "the cipher failed");
    *destLen = srcLen;
    *tagLen = op.tag_size;
    return TEE_SUCCESS;
}

TEE_Result TEE_AEDecryptFinal(TEE_OperationHandle operation, const void* srcData, size_t srcLen,
                              void* destData, size_t* destLen, void* tag, size_t tagLen)
{
    InstanceResources& instance = current_instance(__func__);
    auto& op = active(instance, operation, TEE_MODE_DECRYPT);
    if (!destLen)
        panic(TEE_ERROR_BAD_PARAMETERS, "TEE_AEDecryptFinal without a length");
    require_buffer(srcData, srcLen, "ciphertext at null");
    if (*destLen < srcLen) {
        *destLen = srcLen;
        return TEE_ERROR_SHORT_BUFFER;
    }
    require_buffer(destData, srcLen, "plaintext to null");
    require_buffer(tag, tagLen, "tag at null");

    AesGcm cipher = take_cipher(op);
    // A tag of another length than TEE_AEInit set cannot match; nothing is decrypted.
    if (tagLen != op.tag_size)
        return tag_checked(TEE_ERROR_MAC_INVALID);
    auto* out = static_cast<uint8_t*>(destData);
    auto opened = cipher.update({static_cast<const uint8_t*>(srcData), srcLen}, out);
    if (opened)
        opened = cipher.finish_decrypt({static_cast<const uint8_t*>(tag), tagLen});
    if (!opened) {
        // Unauthenticated plaintext of this call never reaches the TA. (Decrypted in place,
        // the ciphertext goes with it.) What earlier TEE_AEUpdate calls gave, the TA has.
        if (srcLen != 0)
            OPENSSL_cleanse(out, srcLen);
        if (opened.error() != CryptoError::AuthenticationFailed)
            panic(TEE_ERROR_GENERIC, "the cipher failed");
        return tag_checked(TEE_ERROR_MAC_INVALID);
    }
    *destLen = srcLen;
    return tag_checked(TEE_SUCCESS);
}

} // extern "C"

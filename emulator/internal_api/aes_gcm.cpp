/*
 * Runs one GCM message through a single EVP context. start() picks the cipher from the key length
 * and moves the context into the object it returns. add_aad() and update() then feed that context
 * in call order, and the finish call that matches the direction chosen at the start produces or
 * checks the tag. Nothing here rewinds the context, so a call that fails part-way leaves the
 * message unusable.
 */
#include "aes_gcm.h"

#include <algorithm>

namespace emu::internal_api {
namespace {

const EVP_CIPHER* cipher_for(size_t key_size)
{
    switch (key_size) {
    case 16:
        return EVP_aes_128_gcm();
    case 24:
        return EVP_aes_192_gcm();
    case 32:
        return EVP_aes_256_gcm();
    default:
        return nullptr;
    }
}

} // namespace

std::expected<AesGcm, CryptoError> AesGcm::start(Direction direction, std::span<const uint8_t> key,
                                                 std::span<const uint8_t> nonce)
{
    const EVP_CIPHER* cipher = cipher_for(key.size());
    if (!cipher || nonce.empty() || nonce.size() > GCM_NONCE_MAX_SIZE)
        return std::unexpected(CryptoError::Internal);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int enc = direction == Direction::Encrypt ? 1 : 0;
    // The cipher is set first without key or nonce, because the nonce length must be known before
    // the nonce is read. Otherwise EVP would assume its default of 12 bytes and ignore the last 4
    // of a 16-byte nonce.
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, enc, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) !=
            1 ||
        EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), nonce.data(), enc, nullptr) != 1)
        return std::unexpected(CryptoError::Internal);
    return AesGcm(std::move(ctx), direction);
}

std::expected<void, CryptoError> AesGcm::add_aad(std::span<const uint8_t> aad)
{
    while (!aad.empty()) {
        size_t slice = std::min(aad.size(), GCM_SLICE_SIZE);
        int written = 0;
        // The null output pointer is what makes EVP take the input as associated data and not as
        // payload.
        if (EVP_CipherUpdate(ctx_.get(), nullptr, &written, aad.data(), static_cast<int>(slice)) != 1)
            return std::unexpected(CryptoError::Internal);
        aad = aad.subspan(slice);
    }
    return {};
}

std::expected<void, CryptoError> AesGcm::update(std::span<const uint8_t> in, uint8_t* out)
{
    while (!in.empty()) {
        // For example, 40 MiB goes through as slices of 16, 16 and 8 MiB. The context carries the
        // state across, so the result does not depend on the slicing.
        size_t slice = std::min(in.size(), GCM_SLICE_SIZE);
        int written = 0;
        // GCM is a stream mode: every input byte comes out at once.
        if (EVP_CipherUpdate(ctx_.get(), out, &written, in.data(), static_cast<int>(slice)) != 1 ||
            static_cast<size_t>(written) != slice)
            return std::unexpected(CryptoError::Internal);
        in = in.subspan(slice);
        out += slice;
    }
    return {};
}

std::expected<void, CryptoError> AesGcm::finish_encrypt(std::span<uint8_t> tag)
{
    uint8_t final_block[16]; // GCM produces nothing here; the buffer only satisfies the API
    int final_len = 0;
    // The order matters: EVP has the tag ready only after the final call.
    if (direction_ != Direction::Encrypt || tag.empty() || tag.size() > GCM_TAG_MAX_SIZE ||
        EVP_CipherFinal_ex(ctx_.get(), final_block, &final_len) != 1 || final_len != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
        return std::unexpected(CryptoError::Internal);
    return {};
}

std::expected<void, CryptoError> AesGcm::finish_decrypt(std::span<const uint8_t> tag)
{
    // The expected tag has to be in place before the final call, which does the comparison.
    if (direction_ != Direction::Decrypt || tag.empty() || tag.size() > GCM_TAG_MAX_SIZE ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                            const_cast<uint8_t*>(tag.data())) != 1)
        return std::unexpected(CryptoError::Internal);
    uint8_t final_block[16]; // as in finish_encrypt
    int final_len = 0;
    // A failure here is reported as a wrong tag. By then update() has already written the
    // plaintext, so the caller must discard it.
    if (EVP_CipherFinal_ex(ctx_.get(), final_block, &final_len) != 1 || final_len != 0)
        return std::unexpected(CryptoError::AuthenticationFailed);
    return {};
}

} // namespace emu::internal_api

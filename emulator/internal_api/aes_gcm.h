// AES-GCM over OpenSSL's EVP, one message at a time: key and nonce, then the associated data,
// then the payload, then the tag. Lengths of any size_t: EVP takes int lengths, so large
// buffers go through in slices.
#pragma once

#include "openssl_crypto.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

namespace emu::internal_api {

inline constexpr size_t GCM_TAG_MAX_SIZE = 16;
// EVP takes int lengths: longer inputs go through in slices of this size.
inline constexpr size_t GCM_SLICE_SIZE = size_t{1} << 24;
// OpenSSL's limit for a GCM nonce; GCM itself allows longer ones.
inline constexpr size_t GCM_NONCE_MAX_SIZE = 128;

class AesGcm {
public:
    enum class Direction { Encrypt, Decrypt };

    // `key` is 16, 24 or 32 bytes; `nonce` 1 to GCM_NONCE_MAX_SIZE bytes.
    static std::expected<AesGcm, CryptoError> start(Direction direction, std::span<const uint8_t> key,
                                                    std::span<const uint8_t> nonce);

    // Only before the payload.
    std::expected<void, CryptoError> add_aad(std::span<const uint8_t> aad);
    // Writes in.size() bytes at `out`, which may be in.data() itself but must not overlap it
    // otherwise.
    std::expected<void, CryptoError> update(std::span<const uint8_t> in, uint8_t* out);
    // Encrypting: the first tag.size() (at most 16) bytes of the tag.
    std::expected<void, CryptoError> finish_encrypt(std::span<uint8_t> tag);
    // Decrypting: AuthenticationFailed unless `tag` (1 to 16 bytes) is the message's tag.
    std::expected<void, CryptoError> finish_decrypt(std::span<const uint8_t> tag);

private:
    struct CtxFree {
        void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
    };

    AesGcm(std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx, Direction direction)
        : ctx_(std::move(ctx)), direction_(direction)
    {
    }

    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_; // owns the expanded key; freeing wipes it
    Direction direction_;
};

} // namespace emu::internal_api

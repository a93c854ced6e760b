/*
 * Fills buffers with random bytes from the kernel and derives key material through OpenSSL's KDF
 * interface; neither function keeps state between calls, and both report failure as
 * CryptoError::Internal.
 */
#include "openssl_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>

namespace emu::internal_api {
namespace {

struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

} // namespace

std::expected<void, CryptoError> fill_random(std::span<uint8_t> out)
{
    // getrandom may return fewer bytes than asked, so each pass moves on past what arrived: 300
    // wanted and 256 received leaves 44. An empty span succeeds without a call.
    while (!out.empty()) {
        ssize_t n = getrandom(out.data(), out.size(), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(CryptoError::Internal);
        }
        out = out.subspan(static_cast<size_t>(n));
    }
    return {};
}

std::expected<void, CryptoError> derive_hkdf_sha256(std::span<const uint8_t> key, std::string_view label,
                                                    std::span<uint8_t> out)
{
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    if (!kdf)
        return std::unexpected(CryptoError::Internal);
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx)
        return std::unexpected(CryptoError::Internal);
    char digest[] = "SHA256";
    // The parameters point at the caller's key and label rather than copying them, so both must
    // stay valid until the derive returns. The size 0 for the digest makes OpenSSL take the
    // string's length itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()), label.size()),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        // A failed derivation may leave partial output, which must not remain in the caller's
        // buffer.
        OPENSSL_cleanse(out.data(), out.size());
        return std::unexpected(CryptoError::Internal);
    }
    return {};
}

} // namespace emu::internal_api

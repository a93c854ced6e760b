/*
 * Implements random bytes, key derivation and authenticated encryption on top of getrandom and
 * OpenSSL's EVP interface. The two GCM functions run the same sequence of init, associated data
 * and payload through the shared slice loops, then differ at the end: encryption reads the tag out
 * after the final call, decryption must supply it before. OpenSSL objects are held in unique_ptrs,
 * so every early return frees them. Failures collapse into CryptoError, where only a failed final
 * decrypt step counts as an authentication failure.
 */
#include "crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace emu::sealing {
namespace {

// Freeing the context also clears the key schedule inside it, so no return path leaves that
// behind.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// EVP update calls take an int length; larger buffers go through in slices.
constexpr size_t MAX_SLICE = size_t{1} << 30;

// OpenSSL has separate update functions for each direction; this lets both directions share one
// loop.
enum class Direction { Encrypt, Decrypt };

// Feeds `in` through the cipher into `out` (same size), slice by slice.
bool update_all(EVP_CIPHER_CTX* ctx, Direction direction, std::span<const uint8_t> in,
                std::span<uint8_t> out)
{
    while (!in.empty()) {
        // With 2^30 bytes as the limit the cast to int cannot overflow: 2.5 GiB goes through as 1
        // GiB, 1 GiB and 0.5 GiB. An empty input makes no call at all and succeeds.
        size_t slice = std::min(in.size(), MAX_SLICE);
        int written = 0;
        int ok = direction == Direction::Encrypt
                     ? EVP_EncryptUpdate(ctx, out.data(), &written, in.data(), static_cast<int>(slice))
                     : EVP_DecryptUpdate(ctx, out.data(), &written, in.data(), static_cast<int>(slice));
        // GCM is a stream mode: every input byte comes out at once.
        if (ok != 1 || static_cast<size_t>(written) != slice)
            return false;
        in = in.subspan(slice);
        out = out.subspan(slice);
    }
    return true;
}

// Passing a null output pointer tells OpenSSL that the bytes are only authenticated, not
// encrypted. All of them must go in before the first payload byte, an order both callers keep.
bool add_aad(EVP_CIPHER_CTX* ctx, Direction direction, std::span<const uint8_t> aad)
{
    while (!aad.empty()) {
        size_t slice = std::min(aad.size(), MAX_SLICE);
        int written = 0;
        int ok = direction == Direction::Encrypt
                     ? EVP_EncryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(slice))
                     : EVP_DecryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(slice));
        if (ok != 1)
            return false;
        aad = aad.subspan(slice);
    }
    return true;
}

} // namespace

std::expected<void, CryptoError> fill_random(std::span<uint8_t> out)
{
    while (!out.empty()) {
        // getrandom may return fewer bytes than asked, so the loop moves on by what it got: a
        // request for 300 that yields 256 is followed by one for 44. A signal before any byte
        // arrives only causes a retry.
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

std::expected<void, CryptoError> derive_hkdf_sha256(std::span<const uint8_t> key,
                                                    std::string_view label,
                                                    std::span<uint8_t> out)
{
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    if (!kdf)
        return std::unexpected(CryptoError::Internal);
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx)
        return std::unexpected(CryptoError::Internal);
    // The OSSL_PARAM constructors take non-const pointers, hence this writable array and the casts
    // below; the derivation only reads them. A length of 0 makes OpenSSL measure the string
    // itself.
    char digest[] = "SHA256";
    // No salt is passed, so the output depends on key, label and length alone. The state file
    // relies on that: its key is not stored but derived again at each load.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()),
                                          key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()),
                                          label.size()),
        OSSL_PARAM_construct_end(),
    };
    // The requested length is out.size(), so one function serves both the 32-byte state key and
    // the 8-byte device tag. A failure wipes whatever was partly written.
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::unexpected(CryptoError::Internal);
    }
    return {};
}

std::expected<void, CryptoError> gcm_encrypt(const Key256& key,
                                             std::span<const uint8_t, GCM_NONCE_SIZE> nonce,
                                             std::span<const uint8_t> aad,
                                             std::span<const uint8_t> plaintext,
                                             std::span<uint8_t> ciphertext,
                                             std::span<uint8_t, GCM_TAG_SIZE> tag)
{
    // update_all advances both spans by the input's slices, so a shorter output would be overrun.
    if (ciphertext.size() != plaintext.size())
        return std::unexpected(CryptoError::Internal);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    uint8_t final_block[16]; // GCM produces nothing here; the buffer only satisfies the API
    int final_len = 0;
    // The || chain stops at the first failure and fixes the order: the null check guards the calls
    // after it, and the tag exists only once the final call has run. On failure the ciphertext may
    // be partly written; SealingStore::seal wipes its blob in that case.
    if (!ctx ||
        EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.bytes().data(), nonce.data(),
                            nullptr) != 1 ||
        !add_aad(ctx.get(), Direction::Encrypt, aad) ||
        !update_all(ctx.get(), Direction::Encrypt, plaintext, ciphertext) ||
        EVP_EncryptFinal_ex(ctx.get(), final_block, &final_len) != 1 || final_len != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()),
                            tag.data()) != 1)
        return std::unexpected(CryptoError::Internal);
    return {};
}

std::expected<void, CryptoError> gcm_decrypt(const Key256& key,
                                             std::span<const uint8_t, GCM_NONCE_SIZE> nonce,
                                             std::span<const uint8_t> aad,
                                             std::span<const uint8_t> ciphertext,
                                             std::span<const uint8_t, GCM_TAG_SIZE> tag,
                                             std::span<uint8_t> plaintext)
{
    if (ciphertext.size() != plaintext.size())
        return std::unexpected(CryptoError::Internal);
    // update_all writes decrypted bytes before the tag has been compared, so failures from here on
    // must clear them.
    auto fail = [&](CryptoError error) {
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return std::unexpected(error);
    };
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // The expected tag has to be set before the final call, which does the comparison. Failures in
    // this chain are library failures and say nothing about the data.
    if (!ctx ||
        EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.bytes().data(), nonce.data(),
                            nullptr) != 1 ||
        !add_aad(ctx.get(), Direction::Decrypt, aad) ||
        !update_all(ctx.get(), Direction::Decrypt, ciphertext, plaintext) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                            const_cast<uint8_t*>(tag.data())) != 1)
        return fail(CryptoError::Internal);
    uint8_t final_block[16]; // as in gcm_encrypt
    int final_len = 0;
    // This is the one step where a failure means the tag did not match the key, nonce, header and
    // ciphertext.
    if (EVP_DecryptFinal_ex(ctx.get(), final_block, &final_len) != 1 || final_len != 0)
        return fail(CryptoError::AuthenticationFailed);
    return {};
}

} // namespace emu::sealing

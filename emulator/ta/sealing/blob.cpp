/*
 * Turns a plaintext into a self-describing sealed blob and back. Sealing writes the header first,
 * then a random nonce, then has gcm_encrypt fill in ciphertext and tag with the header as
 * associated data. Opening goes from cheap to costly: sizes, header constants, device tag, counter
 * range, and only then decryption. Both work in buffers the caller has sized exactly and keep no
 * state between calls.
 */
#include "blob.h"

#include "big_endian.h"

#include <sealing_ta_interface.h>

#include <algorithm>

namespace emu::sealing {
namespace {

using keystow::BLOB_HEADER_SIZE;
using keystow::BLOB_OVERHEAD;
// 24 + 12 + 16 = 52; the build stops if the interface header's overhead and the layout used here
// drift apart.
static_assert(BLOB_OVERHEAD == BLOB_HEADER_SIZE + GCM_NONCE_SIZE + GCM_TAG_SIZE);

constexpr size_t NONCE_OFFSET = BLOB_HEADER_SIZE;
constexpr size_t CIPHERTEXT_OFFSET = NONCE_OFFSET + GCM_NONCE_SIZE;

struct BlobParts {
    std::span<const uint8_t> header;
    std::span<const uint8_t, GCM_NONCE_SIZE> nonce;
    std::span<const uint8_t> ciphertext;
    std::span<const uint8_t, GCM_TAG_SIZE> tag;
};

// `blob` is at least BLOB_OVERHEAD bytes long.
BlobParts split(std::span<const uint8_t> blob)
{
    // A 60-byte blob gives n = 8, so the ciphertext is [36,44) and the tag [44,60). An empty
    // plaintext gives n = 0; a blob shorter than the overhead would wrap this subtraction.
    size_t n = blob.size() - BLOB_OVERHEAD;
    return BlobParts{
        blob.first(BLOB_HEADER_SIZE),
        blob.subspan(NONCE_OFFSET).first<GCM_NONCE_SIZE>(),
        blob.subspan(CIPHERTEXT_OFFSET, n),
        blob.subspan(CIPHERTEXT_OFFSET + n).first<GCM_TAG_SIZE>(),
    };
}

bool header_is_ours(std::span<const uint8_t> header)
{
    return std::equal(std::begin(keystow::BLOB_MAGIC), std::end(keystow::BLOB_MAGIC),
                      header.begin()) &&
           header[4] == keystow::BLOB_VERSION && header[5] == keystow::BLOB_ALGORITHM &&
           header[6] == 0 && header[7] == 0;
}

// Only a tag mismatch says something about the blob; any other crypto failure is reported as
// internal.
BlobError from_crypto(CryptoError error)
{
    return error == CryptoError::AuthenticationFailed ? BlobError::Forged : BlobError::Internal;
}

} // namespace

std::expected<void, BlobError> seal_blob(const Key256& key, const DevTag& dev_tag,
                                         uint64_t counter, std::span<const uint8_t> plaintext,
                                         std::span<uint8_t> blob)
{
    // Every slice below is cut from this size, so it is checked before anything is written.
    if (blob.size() != plaintext.size() + BLOB_OVERHEAD)
        return std::unexpected(BlobError::Internal);
    std::copy(std::begin(keystow::BLOB_MAGIC), std::end(keystow::BLOB_MAGIC), blob.begin());
    blob[4] = keystow::BLOB_VERSION;
    blob[5] = keystow::BLOB_ALGORITHM;
    blob[6] = 0;
    blob[7] = 0;
    std::copy(dev_tag.begin(), dev_tag.end(), blob.begin() + 8);
    put_u64_be(blob.subspan(16).first<8>(), counter);
    auto nonce = blob.subspan(NONCE_OFFSET).first<GCM_NONCE_SIZE>();
    // A nonce repeated under one key breaks GCM's secrecy and authentication, so a fresh one is
    // drawn for each blob and sealing stops if that fails.
    if (!fill_random(nonce))
        return std::unexpected(BlobError::Internal);
    size_t n = plaintext.size();
    auto sealed = gcm_encrypt(key, nonce, blob.first(BLOB_HEADER_SIZE), plaintext,
                              blob.subspan(CIPHERTEXT_OFFSET, n),
                              blob.subspan(CIPHERTEXT_OFFSET + n).first<GCM_TAG_SIZE>());
    if (!sealed)
        return std::unexpected(from_crypto(sealed.error()));
    return {};
}

std::expected<void, BlobError> open_blob(const Key256& key, const BlobPolicy& policy,
                                         std::span<const uint8_t> blob,
                                         std::span<uint8_t> plaintext)
{
    // Early refusals never reach gcm_decrypt, so they wipe the output here to keep the promise
    // that a failure leaves no plaintext.
    auto refuse = [&](BlobError error) {
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return std::unexpected(error);
    };
    // The length test comes first because the subtraction after it would wrap for a short blob.
    if (blob.size() < BLOB_OVERHEAD || plaintext.size() != blob.size() - BLOB_OVERHEAD)
        return refuse(BlobError::Malformed);
    BlobParts parts = split(blob);
    if (!header_is_ours(parts.header))
        return refuse(BlobError::Malformed);
    // Until the tag is verified these header fields are mere claims: they can get a blob refused,
    // but never accepted.
    if (!std::equal(policy.dev_tag.begin(), policy.dev_tag.end(), parts.header.begin() + 8))
        return refuse(BlobError::OtherDevice);
    // The range is checked before the tag so that a blob voided by rotate or a raised
    // watermark says so, rather than only failing under the new key.
    uint64_t counter = get_u64_be(parts.header.subspan(16).first<8>());
    // Both bounds are inclusive: with seal_floor 5 and accepted 9, counter 4 is RolledBack, 5 to 9
    // go on to decryption, and 10 is NeverIssued.
    if (counter < policy.seal_floor)
        return refuse(BlobError::RolledBack);
    if (counter > policy.accepted)
        return refuse(BlobError::NeverIssued);
    auto opened = gcm_decrypt(key, parts.nonce, parts.header, parts.ciphertext, parts.tag,
                              plaintext);
    if (!opened)
        return std::unexpected(from_crypto(opened.error())); // gcm_decrypt wiped it
    return {};
}

} // namespace emu::sealing

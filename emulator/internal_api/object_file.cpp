/*
 * Seals an object's data into one authenticated file image and opens such an image again. Both
 * directions cut the file at the same offsets and feed the associated data before the payload, so
 * a change of layout or order in one must be matched in the other. Plaintext is returned only
 * after the tag has been verified.
 */
#include "object_file.h"

#include "aes_gcm.h"

#include <base/try.h>

#include <algorithm>
#include <array>

namespace emu::internal_api {
namespace {

constexpr std::array<uint8_t, 8> HEADER = {'K', 'S', 'T', 'O', 1, 0, 0, 0};
constexpr size_t NONCE_SIZE = 12;
constexpr size_t TAG_SIZE = 16;

std::vector<uint8_t> associated_data(const ObjectName& name)
{
    std::vector<uint8_t> aad(HEADER.size() + name.ta_uuid.size() + name.object_id.size());
    auto next = std::ranges::copy(HEADER, aad.begin()).out;
    next = std::ranges::copy(name.ta_uuid, next).out;
    std::ranges::copy(name.object_id, next);
    return aad;
}

} // namespace

std::expected<std::vector<uint8_t>, CryptoError> seal_object_file(const Key256& key, const ObjectName& name,
                                                                  std::span<const uint8_t> data)
{
    // 100 bytes of data make a file of 136: nonce at 8, ciphertext at 20, tag at 120.
    std::vector<uint8_t> file(OBJECT_FILE_OVERHEAD + data.size());
    std::span<uint8_t> out(file);
    std::ranges::copy(HEADER, out.begin());
    std::span<uint8_t> nonce = out.subspan(HEADER.size(), NONCE_SIZE);
    std::span<uint8_t> ciphertext = out.subspan(HEADER.size() + NONCE_SIZE, data.size());
    std::span<uint8_t> tag = out.last(TAG_SIZE);
    // A new nonce for every sealing, as repeating one under the same key breaks GCM.
    KEYSTOW_TRY(fill_random(nonce));
    auto gcm = KEYSTOW_TRY(AesGcm::start(AesGcm::Direction::Encrypt, key.bytes(), nonce));
    KEYSTOW_TRY(gcm.add_aad(associated_data(name)));
    KEYSTOW_TRY(gcm.update(data, ciphertext.data()));
    KEYSTOW_TRY(gcm.finish_encrypt(tag));
    return file;
}

std::expected<SecretBytes, CryptoError> open_object_file(const Key256& key, const ObjectName& name,
                                                         std::span<const uint8_t> file)
{
    // The length is checked first: below 36 bytes the subtraction further down would wrap round.
    // Exactly 36 bytes is an object with empty data.
    if (file.size() < OBJECT_FILE_OVERHEAD || !std::ranges::equal(file.first(HEADER.size()), HEADER))
        return std::unexpected(CryptoError::AuthenticationFailed);
    std::span<const uint8_t> nonce = file.subspan(HEADER.size(), NONCE_SIZE);
    std::span<const uint8_t> ciphertext =
        file.subspan(HEADER.size() + NONCE_SIZE, file.size() - OBJECT_FILE_OVERHEAD);
    std::span<const uint8_t> tag = file.last(TAG_SIZE);
    SecretBytes data(ciphertext.size());
    auto gcm = KEYSTOW_TRY(AesGcm::start(AesGcm::Direction::Decrypt, key.bytes(), nonce));
    // On a failure `data` is wiped as it goes.
    KEYSTOW_TRY(gcm.add_aad(associated_data(name)));
    KEYSTOW_TRY(gcm.update(ciphertext, data.bytes().data()));
    // Until this succeeds the bytes in `data` are unauthenticated and must not be used.
    KEYSTOW_TRY(gcm.finish_decrypt(tag));
    return data;
}

} // namespace emu::internal_api

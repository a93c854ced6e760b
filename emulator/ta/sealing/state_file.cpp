/*
 * Turns the sealing state into one authenticated byte image and back; reading and writing the file
 * itself happens elsewhere. The header travels in the clear but is bound to the tag as associated
 * data, while the root key, if there is one, is the encrypted payload. Decoding checks the layout
 * first, then authenticates, and only then takes the counters from the header.
 */
#include "state_file.h"

#include "big_endian.h"

#include <algorithm>
#include <array>

namespace emu::sealing {
namespace {

constexpr std::array<uint8_t, 4> STATE_MAGIC = {'K', 'S', 'T', 'S'};
constexpr uint8_t STATE_VERSION = 1;
constexpr uint8_t FLAG_ROOT_KEY = 0x01;

constexpr size_t HEADER_SIZE = 24;
constexpr size_t NONCE_OFFSET = HEADER_SIZE;
constexpr size_t PAYLOAD_OFFSET = NONCE_OFFSET + GCM_NONCE_SIZE;
// By the layout in state_file.h this is 24 + 12 + 16 = 52 bytes; an image with a root key has 84.
constexpr size_t SIZE_WITHOUT_KEY = PAYLOAD_OFFSET + GCM_TAG_SIZE;

} // namespace

std::expected<std::vector<uint8_t>, CryptoError> encode_state(const Key256& state_key,
                                                              const StateToStore& state)
{
    size_t key_size = state.root_key ? KEY_SIZE : 0;
    // The vector starts zeroed, which leaves bytes 6 and 7 at the 0 that decode_state insists on.
    std::vector<uint8_t> out(SIZE_WITHOUT_KEY + key_size);
    std::span<uint8_t> bytes(out);
    std::copy(STATE_MAGIC.begin(), STATE_MAGIC.end(), bytes.begin());
    bytes[4] = STATE_VERSION;
    bytes[5] = state.root_key ? FLAG_ROOT_KEY : 0;
    put_u64_be(bytes.subspan(8).first<8>(), state.reserved_until);
    put_u64_be(bytes.subspan(16).first<8>(), state.seal_floor);
    auto nonce = bytes.subspan(NONCE_OFFSET).first<GCM_NONCE_SIZE>();
    // The state key is the same for every write, and GCM loses both secrecy and authenticity if a
    // nonce repeats under one key.
    if (auto r = fill_random(nonce); !r)
        return std::unexpected(r.error());
    // Stays empty without a root key; the tag then still authenticates the header.
    std::span<const uint8_t> payload;
    if (state.root_key)
        payload = state.root_key->bytes();
    if (auto r = gcm_encrypt(state_key, nonce, bytes.first(HEADER_SIZE), payload,
                             bytes.subspan(PAYLOAD_OFFSET, key_size),
                             bytes.subspan(PAYLOAD_OFFSET + key_size).first<GCM_TAG_SIZE>());
        !r)
        return std::unexpected(r.error());
    return out;
}

std::expected<StoredState, std::string> decode_state(const Key256& state_key,
                                                     std::span<const uint8_t> bytes)
{
    // The size test comes first because the fixed offsets read below rely on it.
    if (bytes.size() < SIZE_WITHOUT_KEY || !std::equal(STATE_MAGIC.begin(), STATE_MAGIC.end(), bytes.begin()))
        return std::unexpected(std::string("not a sealing TA state file"));
    if (bytes[4] != STATE_VERSION)
        return std::unexpected("unknown state format version " + std::to_string(bytes[4]));
    uint8_t flags = bytes[5];
    if ((flags & ~FLAG_ROOT_KEY) != 0 || bytes[6] != 0 || bytes[7] != 0)
        return std::unexpected(std::string("unknown flags in the state file"));
    size_t key_size = (flags & FLAG_ROOT_KEY) ? KEY_SIZE : 0;
    // An exact match is needed: the tag's place follows from key_size, so surplus bytes after it
    // would go unauthenticated.
    if (bytes.size() != SIZE_WITHOUT_KEY + key_size)
        return std::unexpected("state file has " + std::to_string(bytes.size()) +
                               " bytes, expected " + std::to_string(SIZE_WITHOUT_KEY + key_size));

    StoredState state;
    // Being a Secret, it wipes whatever a failed decryption leaves behind when the function
    // returns.
    Key256 root_key;
    auto opened = gcm_decrypt(state_key, bytes.subspan(NONCE_OFFSET).first<GCM_NONCE_SIZE>(),
                              bytes.first(HEADER_SIZE), bytes.subspan(PAYLOAD_OFFSET, key_size),
                              bytes.subspan(PAYLOAD_OFFSET + key_size).first<GCM_TAG_SIZE>(),
                              std::span<uint8_t>(root_key.bytes()).first(key_size));
    if (!opened)
        return std::unexpected(std::string(
            opened.error() == CryptoError::AuthenticationFailed
                ? "state file failed authentication (altered, or made by another device)"
                : "state file could not be decrypted (crypto library failure)"));
    // Without the flag the optional stays empty; otherwise an all-zero key would pass for a
    // provisioned one.
    if (key_size != 0)
        state.root_key = std::move(root_key);
    state.reserved_until = get_u64_be(bytes.subspan(8).first<8>());
    state.seal_floor = get_u64_be(bytes.subspan(16).first<8>());
    // Authentic, so these hold unless this TA wrote them wrongly; checked all the same, as
    // the counter logic relies on them.
    if (state.reserved_until < FIRST_COUNTER || state.seal_floor > state.reserved_until)
        return std::unexpected(std::string("state file holds inconsistent counters"));
    return state;
}

} // namespace emu::sealing

#include "legacy_sealing_state.h"

#include "first_release_objects.h"
#include "internal_api/aes_gcm.h"
#include "internal_api/object_store.h"
#include "internal_api/secret.h"
#include "storage/storage_files.h"
#include "ta_host/host_log.h"

#include <base/byte_order.h>
#include <base/os_error.h>
#include <base/read_whole_file.h>
#include <base/try.h>
#include <sealing_ta_protocol.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace emu::migration {
namespace {

using internal_api::AesGcm;
using internal_api::Key256;
using internal_api::ObjectStore;
using internal_api::SecretBytes;
namespace first = first_release;

// The old daemon's derivations from the hardware unique key.
constexpr std::string_view STATE_KEY_LABEL = "keystow sealing TA v1: state key";
constexpr std::string_view DEV_TAG_LABEL = "keystow sealing TA v1: device tag";

// The old state file: "KSTS", version 1, flags (bit 0: a root key follows), 0 0,
// reserved_until, seal_floor (big-endian), a 12-byte nonce, the encrypted key (0 or 32
// bytes), a 16-byte GCM tag; the first 24 bytes are associated data.
constexpr std::array<uint8_t, 4> STATE_MAGIC = {'K', 'S', 'T', 'S'};
constexpr uint8_t STATE_VERSION = 1;
constexpr uint8_t FLAG_ROOT_KEY = 0x01;
constexpr size_t HEADER_SIZE = 24;
constexpr size_t NONCE_SIZE = 12;
constexpr size_t TAG_SIZE = 16;
constexpr size_t PAYLOAD_OFFSET = HEADER_SIZE + NONCE_SIZE;
constexpr size_t SIZE_WITHOUT_KEY = PAYLOAD_OFFSET + TAG_SIZE;

struct LegacyState {
    bool has_key = false;
    Key256 root_key;
    uint64_t reserved_until = 0;
    uint64_t seal_floor = 0;
};

std::expected<LegacyState, std::string> decode(const Key256& state_key, std::span<const uint8_t> bytes)
{
    if (bytes.size() < SIZE_WITHOUT_KEY || !std::equal(STATE_MAGIC.begin(), STATE_MAGIC.end(), bytes.begin()))
        return std::unexpected(std::string("not a sealing TA state file"));
    if (bytes[4] != STATE_VERSION || (bytes[5] & ~FLAG_ROOT_KEY) != 0 || bytes[6] != 0 || bytes[7] != 0)
        return std::unexpected(std::string("a state file of an unknown format"));
    size_t key_size = (bytes[5] & FLAG_ROOT_KEY) ? internal_api::KEY_SIZE : 0;
    if (bytes.size() != SIZE_WITHOUT_KEY + key_size)
        return std::unexpected("state file has " + std::to_string(bytes.size()) + " bytes");

    LegacyState state;
    auto gcm =
        AesGcm::start(AesGcm::Direction::Decrypt, state_key.bytes(), bytes.subspan(HEADER_SIZE, NONCE_SIZE));
    bool authentic = gcm && gcm->add_aad(bytes.first(HEADER_SIZE)) &&
                     gcm->update(bytes.subspan(PAYLOAD_OFFSET, key_size), state.root_key.bytes().data()) &&
                     gcm->finish_decrypt(bytes.subspan(PAYLOAD_OFFSET + key_size, TAG_SIZE));
    if (!authentic)
        return std::unexpected(
            std::string("state file failed authentication (altered, or made by another device)"));
    state.has_key = key_size != 0;
    state.reserved_until = base::load_be64(bytes.subspan(8, 8));
    state.seal_floor = base::load_be64(bytes.subspan(16, 8));
    if (state.reserved_until < first::FIRST_COUNTER || state.seal_floor > state.reserved_until)
        return std::unexpected(std::string("state file holds inconsistent counters"));
    return state;
}

std::span<const uint8_t> id(std::string_view name)
{
    return {reinterpret_cast<const uint8_t*>(name.data()), name.size()};
}

std::string result_text(TEE_Result result)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", result);
    return code;
}

// Whether the TA has state of its own: its counters, which it creates on its first start and
// never removes (zeroize keeps them), and which a migration writes last. A device or key
// object without them is a migration cut short (the TA refuses a key without counters, and
// has issued nothing without them), so the old state may still go over it.
std::expected<bool, std::string> has_counters(const ObjectStore& store)
{
    for (std::string_view name :
         {first::CURRENT_COUNTERS_COPIES[0], first::CURRENT_COUNTERS_COPIES[1], first::COUNTERS_OBJECT}) {
        auto counters = store.read(id(name));
        if (counters || counters.error() == TEE_ERROR_CORRUPT_OBJECT)
            return true;
        if (counters.error() != TEE_ERROR_ITEM_NOT_FOUND)
            return std::unexpected("reading the sealing TA's counters failed (" +
                                   result_text(counters.error()) + ")");
    }
    return false;
}

// Writes the sealing TA's objects in the layout of the TA's first release (first_release_objects.h),
// which the TA moves into its current one at its first start. The counters go last, and are
// created, never replaced: the TA treats a device without them as fresh, so a migration cut
// short is simply done again, and none goes over a TA that has state of its own.
std::expected<void, std::string> write_objects(ObjectStore& store, const LegacyState& state,
                                               std::span<const uint8_t, 8> dev_tag)
{
    auto check = [](TEE_Result result, std::string_view what) -> std::expected<void, std::string> {
        if (result != TEE_SUCCESS)
            return std::unexpected("writing the sealing TA's " + std::string(what) + " failed (" +
                                   result_text(result) + ")");
        return {};
    };
    std::array<uint8_t, first::DEVICE_SIZE> device{};
    device[0] = first::OBJECT_VERSION;
    std::copy(dev_tag.begin(), dev_tag.end(), device.begin() + first::DEVICE_TAG_OFFSET);
    if (auto r = check(store.write(id(first::DEVICE_OBJECT), device, true), "device object"); !r)
        return r;

    if (state.has_key) {
        SecretBytes key_object(first::ROOT_KEY_SIZE);
        std::span<uint8_t> bytes = key_object.bytes();
        bytes[0] = first::OBJECT_VERSION;
        base::store_be64(bytes.subspan(first::ROOT_KEY_FLOOR_OFFSET, 8), state.seal_floor);
        std::ranges::copy(state.root_key.bytes(), bytes.begin() + first::ROOT_KEY_KEY_OFFSET);
        if (auto r = check(store.write(id(first::ROOT_KEY_OBJECT), bytes, true), "root key"); !r)
            return r;
    } else if (TEE_Result removed = store.remove(id(first::ROOT_KEY_OBJECT));
               removed != TEE_ERROR_ITEM_NOT_FOUND) {
        if (auto r = check(removed, "root key"); !r)
            return r;
    }

    std::array<uint8_t, first::COUNTERS_SIZE> counters{};
    counters[0] = first::OBJECT_VERSION;
    base::store_be64(std::span(counters).subspan(first::COUNTERS_RESERVED_OFFSET, 8), state.reserved_until);
    base::store_be64(std::span(counters).subspan(first::COUNTERS_FLOOR_OFFSET, 8), state.seal_floor);
    return check(store.write(id(first::COUNTERS_OBJECT), counters, false), "counters");
}

// Removes the old file, durably: a file left behind, or brought back by a crash, would stop
// the next start (the TA has state by then). Then temporaries a crash of the old release may
// have left, and the folder if it is empty; those hold nothing, so they may stay.
std::expected<void, std::string> remove_legacy(const std::filesystem::path& dir,
                                               const std::filesystem::path& file)
{
    if (auto removed = remove_file_durably(file); !removed)
        return std::unexpected("carried the sealing TA's state over from " + file.string() +
                               ", but could not remove it: " + removed.error().text +
                               "; remove it before starting again");
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
        if (entry.path().filename().string().starts_with(".state.tmp-"))
            std::filesystem::remove(entry.path(), ignored);
    std::filesystem::remove(dir, ignored);
    return {};
}

} // namespace

std::expected<void, std::string> migrate_legacy_sealing_state(const TaEnvironment& env)
{
    const std::filesystem::path dir = env.state_dir / "sealing";
    const std::filesystem::path file = dir / "state";
    auto bytes = base::read_whole_file<std::vector<uint8_t>>(file, SIZE_MAX);
    if (!bytes) {
        if (bytes.error() == ENOENT)
            return {};
        return std::unexpected("the sealing TA's old state: read " + file.string() + ": " +
                               base::os_error_text(bytes.error()));
    }
    SecretBytes content(*bytes);
    std::fill(bytes->begin(), bytes->end(), 0);

    Key256 state_key;
    std::array<uint8_t, SEALING_TA_DEV_TAG_SIZE> dev_tag{};
    if (!internal_api::derive_hkdf_sha256(env.hardware_unique_key, STATE_KEY_LABEL, state_key.bytes()) ||
        !internal_api::derive_hkdf_sha256(env.hardware_unique_key, DEV_TAG_LABEL, dev_tag))
        return std::unexpected(std::string("the sealing TA's old state: key derivation failed"));
    auto state = decode(state_key, content.bytes());
    if (!state)
        return std::unexpected("the sealing TA's old state " + file.string() + ": " + state.error());

    const TEE_UUID uuid = SEALING_TA_UUID_INIT;
    auto store = ObjectStore::open(env.state_dir, env.hardware_unique_key, uuid);
    if (!store)
        return std::unexpected("the sealing TA's storage: " + store.error());
    // A newer state is never overwritten by an older one (a file restored from a backup, left
    // by a downgrade or by a removal that failed): which of the two the device should keep is
    // the user's decision, so the daemon does not start until one of them is gone.
    const bool has_state = KEYSTOW_TRY(has_counters(**store));
    if (has_state)
        return std::unexpected("the sealing TA's state from an earlier release, " + file.string() +
                               ", was not carried over: the TA has state of its own in " +
                               (*store)->directory().string() +
                               ", which it would roll back; move the old file away to keep "
                               "the TA's state");
    KEYSTOW_TRY(write_objects(**store, *state, dev_tag));
    KEYSTOW_TRY(remove_legacy(dir, file));
    log_line("carried the sealing TA's state over from " + file.string() + " into its persistent objects");
    return {};
}

} // namespace emu::migration

/*
 * Keeps the device's sealing state, made up of root key, watermark and counter reservation, and
 * carries out the commands on it for all sessions. load prepares the directory, derives the device
 * keys and decodes the state file before a store exists. Each command then takes the one mutex,
 * and a command that changes the state first persists the new version and only afterwards updates
 * stored_, so a failed write leaves memory as it was. Counters are reserved on disk in batches,
 * which lets most seals run without a write and still never reuse a number after a restart.
 */
#include "sealing_store.h"

#include "big_endian.h"
#include "result_codes.h"

#include <sealing_ta_interface.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

namespace emu::sealing {
namespace {

constexpr uint64_t COUNTER_MAX = std::numeric_limits<uint64_t>::max();
constexpr uint8_t INFO_FORMAT_MAJOR = 1;
constexpr uint8_t INFO_FORMAT_MINOR = 0;

// The key exists only in the returned object; callers persist it before installing it.
std::expected<Key256, TEEC_Result> new_root_key()
{
    Key256 key;
    if (!fill_random(key.bytes()))
        return std::unexpected(RESULT_INTERNAL);
    return key;
}

} // namespace

std::expected<std::shared_ptr<SealingStore>, std::string> SealingStore::load(
    const TaEnvironment& env, StateWriter writer)
{
    std::filesystem::path dir = env.state_dir / "sealing";
    std::filesystem::path file = dir / "state";
    if (auto made = ensure_private_directory(dir); !made)
        return std::unexpected("sealing TA storage: " + made.error().text);
    auto keys = derive_device_keys(env.hardware_unique_key);
    if (!keys)
        return std::unexpected(std::string("sealing TA: deriving the device keys failed"));

    // Only ENOENT counts as a fresh device and keeps this default state. Any other read error or a
    // failed decode stops the load, so damaged state is not silently replaced by an empty one.
    StoredState state;
    if (auto bytes = read_whole_file(file)) {
        auto decoded = decode_state(keys->state_key, *bytes);
        if (!decoded)
            return std::unexpected("sealing TA state " + file.string() + ": " + decoded.error());
        state = std::move(*decoded);
    } else if (bytes.error().error_number != ENOENT) {
        return std::unexpected("sealing TA storage: " + bytes.error().text);
    }
    // A supplied writer replaces only the writing; the state above was still read from the file.
    // The lambda copies the path because it outlives this function.
    if (!writer)
        writer = [file](std::span<const uint8_t> content) {
            return write_file_atomically(file, content, 0600);
        };
    return std::make_shared<SealingStore>(std::move(*keys), std::move(state), std::move(writer));
}

// Counters below the stored mark may have been used before the last stop, so issuing resumes at
// the mark: with a mark of 200 and 130 issued last, 131 to 199 are skipped. The initializer reads
// stored_, which must therefore be declared before next_counter_.
SealingStore::SealingStore(DeviceKeys keys, StoredState state, StateWriter writer)
    : keys_(std::move(keys)),
      write_(std::move(writer)),
      stored_(std::move(state)),
      next_counter_(stored_.reserved_until)
{
}

// Writes `next` without touching stored_. Callers hold mutex_ and copy the change into stored_
// only on TEEC_SUCCESS.
TEEC_Result SealingStore::persist(const StateToStore& next)
{
    auto bytes = encode_state(keys_.state_key, next);
    if (!bytes)
        return RESULT_INTERNAL;
    // The file holds the root key only encrypted, but the buffer is wiped all the same.
    auto written = write_(*bytes);
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return written ? TEEC_SUCCESS : RESULT_STORAGE_FAILED;
}

TEEC_Result SealingStore::info(std::span<uint8_t> reply)
{
    if (reply.size() != keystow::INFO_REPLY_SIZE)
        return RESULT_BAD_PARAMETERS;
    std::lock_guard lock(mutex_);
    std::fill(reply.begin(), reply.end(), 0);
    reply[0] = INFO_FORMAT_MAJOR;
    reply[1] = INFO_FORMAT_MINOR;
    uint16_t flags = stored_.root_key ? keystow::INFO_FLAG_PROVISIONED : 0;
    // High byte first, like the other integers in the reply: 0x0102 would be stored as 01, 02.
    reply[2] = static_cast<uint8_t>(flags >> 8);
    reply[3] = static_cast<uint8_t>(flags);
    std::copy(keys_.dev_tag.begin(), keys_.dev_tag.end(), reply.begin() + 4);
    put_u64_be(reply.subspan(12).first<8>(), stored_.seal_floor);
    put_u64_be(reply.subspan(20).first<8>(), last_issued());
    return TEEC_SUCCESS;
}

TEEC_Result SealingStore::provision()
{
    std::lock_guard lock(mutex_);
    if (stored_.root_key) // replacing it would void every blob; rotate says so explicitly
        return RESULT_ROOT_KEY_EXISTS;
    auto key = new_root_key();
    if (!key)
        return key.error();
    // Floor and reservation are carried over unchanged, so a key provisioned after zeroize
    // continues the old counter sequence.
    if (auto r = persist({&*key, stored_.seal_floor, stored_.reserved_until}); r != TEEC_SUCCESS)
        return r;
    stored_.root_key = std::move(*key);
    return TEEC_SUCCESS;
}

TEEC_Result SealingStore::seal(std::span<const uint8_t> plaintext, std::span<uint8_t> blob)
{
    if (blob.size() != plaintext.size() + keystow::BLOB_OVERHEAD)
        return RESULT_BAD_PARAMETERS;
    std::lock_guard lock(mutex_);
    if (!stored_.root_key)
        return RESULT_NO_ROOT_KEY;
    // COUNTER_MAX itself is never issued: reserved_until (an exclusive bound) must stay
    // representable above every issued counter.
    if (next_counter_ == COUNTER_MAX)
        return RESULT_COUNTER_EXHAUSTED;
    // The reserved range is used up, which is also the case at the first seal after a load. The
    // higher mark must be stored before a counter below it is used; if that write fails, no
    // counter is spent. Near the top the min caps the step: with 5 left, the mark becomes
    // COUNTER_MAX instead of wrapping.
    if (next_counter_ == stored_.reserved_until) {
        uint64_t mark = next_counter_ + std::min(COUNTER_RESERVATION, COUNTER_MAX - next_counter_);
        if (auto r = persist({&*stored_.root_key, stored_.seal_floor, mark}); r != TEEC_SUCCESS)
            return r;
        stored_.reserved_until = mark;
    }
    // Spent even if sealing fails below: a counter is never handed out twice.
    uint64_t counter = next_counter_++;
    if (auto sealed = seal_blob(*stored_.root_key, keys_.dev_tag, counter, plaintext, blob);
        !sealed) {
        // A failed seal may already have written the header, nonce and part of the ciphertext.
        OPENSSL_cleanse(blob.data(), blob.size());
        return result_for(sealed.error());
    }
    return TEEC_SUCCESS;
}

TEEC_Result SealingStore::unseal(std::span<const uint8_t> blob, std::span<uint8_t> plaintext)
{
    std::lock_guard lock(mutex_);
    if (!stored_.root_key)
        return RESULT_NO_ROOT_KEY;
    // Buffer sizes are not checked here; open_blob does that and reports a mismatch as Malformed.
    BlobPolicy policy{keys_.dev_tag, stored_.seal_floor, last_issued()};
    if (auto opened = open_blob(*stored_.root_key, policy, blob, plaintext); !opened)
        return result_for(opened.error());
    return TEEC_SUCCESS;
}

TEEC_Result SealingStore::rotate()
{
    std::lock_guard lock(mutex_);
    if (!stored_.root_key)
        return RESULT_NO_ROOT_KEY;
    auto key = new_root_key();
    if (!key)
        return key.error();
    // Every blob sealed so far has a counter below next_counter_.
    uint64_t floor = next_counter_;
    // Key and floor go out in one persist call, so they cannot be stored apart. With next_counter_
    // at 7 the floor becomes 7: blobs 0 to 6 are then RolledBack, and the next seal gets 7 and
    // passes.
    if (auto r = persist({&*key, floor, stored_.reserved_until}); r != TEEC_SUCCESS)
        return r;
    stored_.root_key = std::move(*key);
    stored_.seal_floor = floor;
    return TEEC_SUCCESS;
}

TEEC_Result SealingStore::zeroize()
{
    std::lock_guard lock(mutex_);
    if (!stored_.root_key && stored_.seal_floor == 0)
        return TEEC_SUCCESS; // nothing to delete: zeroize is idempotent
    // The counter reservation stays, so no counter is issued twice after a new provision.
    if (auto r = persist({nullptr, 0, stored_.reserved_until}); r != TEEC_SUCCESS)
        return r;
    // With the floor back at 0, old blobs are no longer refused as RolledBack; under a newly
    // provisioned key it is the tag that rejects them.
    stored_.root_key.reset();
    stored_.seal_floor = 0;
    return TEEC_SUCCESS;
}

} // namespace emu::sealing

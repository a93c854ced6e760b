// The sealing TA's state, shared by all its sessions: loaded once, kept in memory, guarded by
// one mutex, and written to the state file (crash-safely) before any reply that depends on
// the change.
#pragma once

#include "device_keys.h"
#include "state_file.h"

#include <atomic_file.h>
#include <tee_client_api.h>
#include <trusted_app.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace emu::sealing {

// Replaces the state file's contents as one crash-safe step. The store's own writer is
// write_file_atomically; tests put a failing one in its place.
using StateWriter = std::function<std::expected<void, FileError>(std::span<const uint8_t>)>;

// Counters are reserved in blocks, so that a seal costs a file write only once per block. A
// restart skips the unused rest of a block; nothing below the stored mark is ever reissued.
inline constexpr uint64_t COUNTER_RESERVATION = 256;

class SealingStore {
public:
    // Loads (or, if there is no state file yet, starts) the state in `env.state_dir/sealing`.
    // `writer` empty: the real crash-safe file write.
    static std::expected<std::shared_ptr<SealingStore>, std::string> load(
        const TaEnvironment& env, StateWriter writer = {});

    SealingStore(DeviceKeys keys, StoredState state, StateWriter writer);
    SealingStore(const SealingStore&) = delete;
    SealingStore& operator=(const SealingStore&) = delete;

    // Each returns TEEC_SUCCESS or a code of result_codes.h. Output spans have the exact sizes
    // the command needs (the session checks them).
    TEEC_Result info(std::span<uint8_t> reply);
    TEEC_Result provision();
    TEEC_Result seal(std::span<const uint8_t> plaintext, std::span<uint8_t> blob);
    TEEC_Result unseal(std::span<const uint8_t> blob, std::span<uint8_t> plaintext);
    TEEC_Result rotate();
    TEEC_Result zeroize();

private:
    // Writes `next` to the state file; the caller holds mutex_ and changes memory only when
    // this succeeds.
    TEEC_Result persist(const StateToStore& next);
    uint64_t last_issued() const { return next_counter_ - 1; }

    std::mutex mutex_;
    const DeviceKeys keys_;
    const StateWriter write_;
    StoredState stored_;    // what the state file holds
    uint64_t next_counter_; // the next counter to issue; stored_.reserved_until or below
};

} // namespace emu::sealing

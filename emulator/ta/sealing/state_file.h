// The TA's one state file, `state_dir/sealing/state` (mode 0600), replaced atomically as a
// whole so that the key, the watermark and the counter reservation always change together:
//
//   [0,4)    "KSTS"
//   [4]      format version 1
//   [5]      flags: bit 0 = a root key follows; no other bit is defined
//   [6,8)    0
//   [8,16)   reserved_until, big-endian: every counter ever issued is below it, and the TA
//            issues from it on after a restart
//   [16,24)  seal_floor, big-endian (<= reserved_until)
//   [24,36)  nonce, from the OS random source, fresh for every write
//   [36,36+k) the root key, encrypted (k = 32 with flag bit 0, else 0)
//   [36+k,52+k) GCM tag
//
// AES-256-GCM under the state key derived from the hardware unique key, with [0,24) as
// associated data: the root key is never stored in the clear, and any change to the file, or
// the file of another device, fails authentication at load.
#pragma once

#include "crypto.h"
#include "secret.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace emu::sealing {

// The first counter a device issues. 0 in `accepted` therefore means "none issued yet".
inline constexpr uint64_t FIRST_COUNTER = 1;

struct StoredState {
    std::optional<Key256> root_key;
    uint64_t seal_floor = 0;
    uint64_t reserved_until = FIRST_COUNTER;
};

// The fields to store; the key is borrowed (nullptr: none), so a change can be written
// before it is made in memory.
struct StateToStore {
    const Key256* root_key = nullptr;
    uint64_t seal_floor = 0;
    uint64_t reserved_until = FIRST_COUNTER;
};

std::expected<std::vector<uint8_t>, CryptoError> encode_state(const Key256& state_key,
                                                              const StateToStore& state);

// A text naming what is wrong when the bytes are not a state file of this device.
std::expected<StoredState, std::string> decode_state(const Key256& state_key,
                                                     std::span<const uint8_t> bytes);

} // namespace emu::sealing

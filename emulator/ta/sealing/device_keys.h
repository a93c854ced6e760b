// What this TA derives from the device's hardware unique key. The key itself is only read
// here, never kept.
#pragma once

#include "blob.h"
#include "crypto.h"
#include "secret.h"

#include <array>
#include <cstdint>
#include <expected>

namespace emu::sealing {

struct DeviceKeys {
    Key256 state_key; // encrypts and authenticates the state file (and so wraps the root key)
    DevTag dev_tag{}; // names this device in every blob; not secret
};

std::expected<DeviceKeys, CryptoError> derive_device_keys(
    const std::array<uint8_t, 32>& hardware_unique_key);

} // namespace emu::sealing

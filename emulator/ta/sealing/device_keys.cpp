#include "device_keys.h"

namespace emu::sealing {
namespace {

// Distinct labels keep the derived values independent of each other and of any other TA's.
constexpr std::string_view STATE_KEY_LABEL = "keystow sealing TA v1: state key";
constexpr std::string_view DEV_TAG_LABEL = "keystow sealing TA v1: device tag";

} // namespace

std::expected<DeviceKeys, CryptoError> derive_device_keys(
    const std::array<uint8_t, 32>& hardware_unique_key)
{
    DeviceKeys keys;
    if (auto r = derive_hkdf_sha256(hardware_unique_key, STATE_KEY_LABEL, keys.state_key.bytes());
        !r)
        return std::unexpected(r.error());
    if (auto r = derive_hkdf_sha256(hardware_unique_key, DEV_TAG_LABEL, keys.dev_tag); !r)
        return std::unexpected(r.error());
    return keys;
}

} // namespace emu::sealing

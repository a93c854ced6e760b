// A TA's UUID as the object store names and binds it.
#pragma once

#include <tee_internal_api.h>

#include <array>
#include <cstdint>
#include <string>

namespace emu::ta_host {

// Lower-case hex, 8-4-4-4-12.
std::string uuid_text(const TEE_UUID& uuid);

// The 16 bytes of RFC 4122: each field big-endian, in order.
std::array<uint8_t, 16> uuid_bytes(const TEE_UUID& uuid);

} // namespace emu::ta_host

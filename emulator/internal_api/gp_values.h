// Values of the Internal Core API that tee_internal_api.h leaves out but the host reports or
// checks.
#pragma once

#include <cstdint>

namespace emu::internal_api {

inline constexpr uint32_t HANDLE_FLAG_PERSISTENT = 0x00010000;
inline constexpr uint32_t HANDLE_FLAG_INITIALIZED = 0x00020000;
inline constexpr uint32_t ATTR_FLAG_VALUE = 0x20000000; // a value attribute, not a buffer
inline constexpr uint32_t USAGE_ALL = 0xFFFFFFFF;       // an object's usage until restricted

inline bool valid_aes_bits(uint32_t bits)
{
    return bits == 128 || bits == 192 || bits == 256;
}

} // namespace emu::internal_api

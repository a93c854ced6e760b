/*
 * Builds integers from a span's leading bytes, most significant first; callers must supply 8 or 2
 * bytes.
 */
#pragma once

#include <cstdint>
#include <span>

namespace keystow {

inline uint64_t read_be64(std::span<const uint8_t> bytes)
{
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i)
        value = value << 8 | bytes[i];
    return value;
}

inline uint16_t read_be16(std::span<const uint8_t> bytes)
{
    // Bytes 0x01 0x02 give 0x0102, which is 258.
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

} // namespace keystow

// Big-endian integers inside byte buffers (the byte order of every format this TA exchanges
// or stores).
#pragma once

#include <cstdint>
#include <span>

namespace emu::sealing {

inline void put_u64_be(std::span<uint8_t, 8> out, uint64_t value)
{
    for (int i = 7; i >= 0; --i) {
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

inline uint64_t get_u64_be(std::span<const uint8_t, 8> in)
{
    uint64_t value = 0;
    for (uint8_t byte : in)
        value = (value << 8) | byte;
    return value;
}

} // namespace emu::sealing

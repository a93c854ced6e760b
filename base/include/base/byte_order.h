// Big-endian integers in byte strings, as the TAs' formats and replies lay them out. The span
// must hold at least the integer's bytes; only those are read or written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

template <typename T>
constexpr T load_be(std::span<const uint8_t> bytes)
{
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        value = static_cast<T>(value << 8 | bytes[i]);
    return value;
}

template <typename T>
constexpr void store_be(std::span<uint8_t> out, T value)
{
    for (size_t i = sizeof(T); i-- > 0;) {
        out[i] = static_cast<uint8_t>(value);
        value = static_cast<T>(value >> 8);
    }
}

constexpr uint16_t load_be16(std::span<const uint8_t> bytes)
{
    return load_be<uint16_t>(bytes);
}
constexpr uint32_t load_be32(std::span<const uint8_t> bytes)
{
    return load_be<uint32_t>(bytes);
}
constexpr uint64_t load_be64(std::span<const uint8_t> bytes)
{
    return load_be<uint64_t>(bytes);
}
constexpr void store_be16(std::span<uint8_t> out, uint16_t value)
{
    store_be(out, value);
}
constexpr void store_be32(std::span<uint8_t> out, uint32_t value)
{
    store_be(out, value);
}
constexpr void store_be64(std::span<uint8_t> out, uint64_t value)
{
    store_be(out, value);
}

} // namespace base

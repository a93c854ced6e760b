// UUIDs as text: "3f7a1c92-5d84-4b6e-8f21-9c0d5e6b7a31", 8-4-4-4-12 hexadecimal digits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The 16 bytes in text order: each field big-endian, one after the other.
using UuidBytes = std::array<uint8_t, 16>;

// Exactly the 36-character hyphenated form, digits in either case.
std::optional<UuidBytes> parse_uuid(std::string_view text);

// Lower-case digits.
std::string format_uuid(const UuidBytes& bytes);

// TEEC_UUID and TEE_UUID: the same four fields, in the same order.
template <typename Uuid>
UuidBytes uuid_bytes(const Uuid& uuid)
{
    UuidBytes bytes{};
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(uuid.timeLow >> (24 - 8 * i));
    bytes[4] = static_cast<uint8_t>(uuid.timeMid >> 8);
    bytes[5] = static_cast<uint8_t>(uuid.timeMid);
    bytes[6] = static_cast<uint8_t>(uuid.timeHiAndVersion >> 8);
    bytes[7] = static_cast<uint8_t>(uuid.timeHiAndVersion);
    for (int i = 0; i < 8; ++i)
        bytes[8 + i] = uuid.clockSeqAndNode[i];
    return bytes;
}

template <typename Uuid>
Uuid uuid_from_bytes(const UuidBytes& bytes)
{
    Uuid uuid{};
    uuid.timeLow = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
    uuid.timeMid = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    uuid.timeHiAndVersion = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i)
        uuid.clockSeqAndNode[i] = bytes[8 + i];
    return uuid;
}

template <typename Uuid>
std::optional<Uuid> parse_uuid_as(std::string_view text)
{
    auto bytes = parse_uuid(text);
    if (!bytes)
        return std::nullopt;
    return uuid_from_bytes<Uuid>(*bytes);
}

template <typename Uuid>
std::string uuid_text(const Uuid& uuid)
{
    return format_uuid(uuid_bytes(uuid));
}

template <typename Uuid>
bool same_uuid(const Uuid& left, const Uuid& right)
{
    return uuid_bytes(left) == uuid_bytes(right);
}

} // namespace base

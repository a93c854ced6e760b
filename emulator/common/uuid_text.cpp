/*
 * Converts a TEEC_UUID to and from text by way of libuuid's 16-byte array, and compares two of
 * them field by field. The array holds each number with its most significant byte first, so both
 * conversions shift bytes explicitly and give the same result whatever the host's byte order.
 */
#include "uuid_text.h"

#include <uuid/uuid.h>

#include <string>

namespace emu {

std::optional<TEEC_UUID> parse_uuid(std::string_view text)
{
    // uuid_parse reads a NUL-terminated string; the length check keeps a text with an
    // embedded NUL from passing as its prefix.
    if (text.size() != 36)
        return std::nullopt;
    std::string terminated(text);
    uuid_t bytes;
    if (uuid_parse(terminated.c_str(), bytes) != 0)
        return std::nullopt;
    TEEC_UUID uuid{};
    // Text starting "0f9c2b1a" gives bytes 0f 9c 2b 1a and timeLow 0x0f9c2b1a. Widening first
    // matters: a byte of 0x80 or more shifted by 24 would not fit a signed int.
    uuid.timeLow = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
                   bytes[3];
    uuid.timeMid = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    uuid.timeHiAndVersion = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    for (size_t i = 0; i < 8; ++i)
        uuid.clockSeqAndNode[i] = bytes[8 + i];
    return uuid;
}

std::string format_uuid(const TEEC_UUID& uuid)
{
    uuid_t bytes;
    bytes[0] = static_cast<unsigned char>(uuid.timeLow >> 24);
    bytes[1] = static_cast<unsigned char>(uuid.timeLow >> 16);
    bytes[2] = static_cast<unsigned char>(uuid.timeLow >> 8);
    bytes[3] = static_cast<unsigned char>(uuid.timeLow);
    bytes[4] = static_cast<unsigned char>(uuid.timeMid >> 8);
    bytes[5] = static_cast<unsigned char>(uuid.timeMid);
    bytes[6] = static_cast<unsigned char>(uuid.timeHiAndVersion >> 8);
    bytes[7] = static_cast<unsigned char>(uuid.timeHiAndVersion);
    for (size_t i = 0; i < 8; ++i)
        bytes[8 + i] = uuid.clockSeqAndNode[i];
    // 36 characters and the terminating NUL that uuid_unparse_lower writes.
    char text[37];
    uuid_unparse_lower(bytes, text);
    return text;
}

bool same_uuid(const TEEC_UUID& left, const TEEC_UUID& right)
{
    if (left.timeLow != right.timeLow || left.timeMid != right.timeMid ||
        left.timeHiAndVersion != right.timeHiAndVersion)
        return false;
    for (size_t i = 0; i < 8; ++i)
        if (left.clockSeqAndNode[i] != right.clockSeqAndNode[i])
            return false;
    return true;
}

} // namespace emu

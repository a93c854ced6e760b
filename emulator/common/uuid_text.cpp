#include "uuid_text.h"

#include <array>
#include <cstdint>

namespace emu {
namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<TEEC_UUID> parse_uuid(std::string_view text)
{
    static constexpr std::array<size_t, 4> dash_positions{8, 13, 18, 23};
    if (text.size() != 36)
        return std::nullopt;
    std::array<uint8_t, 16> bytes{};
    size_t nibble = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        bool dash_expected = false;
        for (size_t position : dash_positions)
            dash_expected = dash_expected || position == i;
        if (dash_expected) {
            if (text[i] != '-')
                return std::nullopt;
            continue;
        }
        int value = hex_value(text[i]);
        if (value < 0)
            return std::nullopt;
        bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] << 4 | value);
        ++nibble;
    }
    TEEC_UUID uuid{};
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
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    auto put = [&](uint64_t value, int nibbles) {
        for (int i = nibbles - 1; i >= 0; --i)
            out += digits[(value >> (4 * i)) & 0xF];
    };
    put(uuid.timeLow, 8);
    out += '-';
    put(uuid.timeMid, 4);
    out += '-';
    put(uuid.timeHiAndVersion, 4);
    out += '-';
    put(uuid.clockSeqAndNode[0], 2);
    put(uuid.clockSeqAndNode[1], 2);
    out += '-';
    for (size_t i = 2; i < 8; ++i)
        put(uuid.clockSeqAndNode[i], 2);
    return out;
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

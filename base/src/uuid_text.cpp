/*
 * Converts UUIDs between 16 bytes and hyphenated text, one hex digit at a time; the header's
 * templates build on these two functions.
 */
#include <base/uuid_text.h>

namespace base {
namespace {

constexpr bool is_hyphen_position(size_t i)
{
    return i == 8 || i == 13 || i == 18 || i == 23;
}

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

std::optional<UuidBytes> parse_uuid(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    UuidBytes bytes{};
    size_t digit = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (is_hyphen_position(i)) {
            if (text[i] != '-')
                return std::nullopt;
            continue;
        }
        int value = hex_value(text[i]);
        if (value < 0)
            return std::nullopt;
        // Two digits fill one byte, high half first: "3f" gives 0x03, then 0x3f. Hyphens do not
        // advance the digit count, so the 32 digits end at byte 15.
        bytes[digit / 2] = static_cast<uint8_t>(bytes[digit / 2] << 4 | value);
        ++digit;
    }
    return bytes;
}

std::string format_uuid(const UuidBytes& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens go before these bytes, which puts them at text positions 8, 13, 18 and 23, where
        // parse_uuid expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

} // namespace base

// tee::uuid_from_text on any text, against a parser written here: 36 characters, hyphens at
// 8, 13, 18 and 23, hexadecimal digits (either case) everywhere else, nothing more.
#include "fuzz_check.h"

#include <tee/uuid.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::array<uint8_t, 16>> reference_parse(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    std::array<uint8_t, 16> bytes{};
    size_t nibble = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place) {
            if (text[i] != '-')
                return std::nullopt;
            continue;
        }
        int value = hex_digit(text[i]);
        if (value < 0)
            return std::nullopt;
        bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] << 4 | value);
        ++nibble;
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = tee::uuid_from_text(text);
    const auto reference = reference_parse(text);
    FUZZ_CHECK(parsed.has_value() == reference.has_value());
    if (!parsed) {
        FUZZ_CHECK(parsed.error().kind == tee::TeeErrorKind::BadFormat);
        FUZZ_CHECK(parsed.error().origin == 0 && parsed.error().raw_code == 0);
        return 0;
    }
    const auto& b = *reference;
    FUZZ_CHECK(parsed->timeLow == (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]));
    FUZZ_CHECK(parsed->timeMid == (b[4] << 8 | b[5]));
    FUZZ_CHECK(parsed->timeHiAndVersion == (b[6] << 8 | b[7]));
    for (int i = 0; i < 8; ++i)
        FUZZ_CHECK(parsed->clockSeqAndNode[i] == b[8 + i]);
    return 0;
}

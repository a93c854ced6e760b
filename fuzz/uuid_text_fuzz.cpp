// tee::uuid_from_text on any text, against a parser written here: 36 characters, hyphens at
// 8, 13, 18 and 23, hexadecimal digits (either case) everywhere else, nothing more.
#include "fuzz_check.h"

#include <tee/uuid.h>

#include <array>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace {

// Written differently from the parser under test, so that the two do not share a mistake: a
// regular expression for the form, then each byte read from its two digits.
std::optional<std::array<uint8_t, 16>> reference_parse(std::string_view text)
{
    static const std::regex form(
        "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    const std::string whole(text);
    if (!std::regex_match(whole, form))
        return std::nullopt;
    std::string digits;
    for (char c : whole)
        if (c != '-')
            digits += c;
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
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

/*
 * Walks the text one sequence at a time: the lead byte fixes the length and the range allowed for
 * the second byte, and later bytes need only be continuations. Empty text is valid.
 */
#include <common/utf8.h>

#include <cstdint>

namespace common {

bool is_valid_utf8(std::string_view text)
{
    size_t i = 0;
    const size_t n = text.size();
    auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    // The bound is tested first, so a sequence cut off by the end fails without a read past it.
    auto continuation = [&](size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
    while (i < n) {
        uint8_t lead = byte(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The ranges of the second byte exclude overlong forms, surrogates and values
        // above U+10FFFF (the well-formed byte sequences of Unicode, table 3-7).
        uint8_t low = 0x80, high = 0xBF;
        size_t length;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            // ED A0 80 would decode to U+D800, the first surrogate, so the second byte stops at
            // 9F.
            if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            // F4 90 80 80 would be U+110000, just past the last code point.
            if (lead == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (i + 1 >= n || byte(i + 1) < low || byte(i + 1) > high)
            return false;
        for (size_t k = 2; k < length; ++k) {
            if (!continuation(i + k))
                return false;
        }
        i += length;
    }
    return true;
}

} // namespace common

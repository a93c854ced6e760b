// common::is_valid_utf8 against a reference decoder written here the other way round: it
// decodes each sequence by its lead byte's length, then rejects what decodes to an overlong
// form, a surrogate or a value above U+10FFFF.
#include "fuzz_check.h"

#include <common/utf8.h>

#include <cstdint>
#include <string_view>

namespace {

bool reference_valid(const uint8_t* p, size_t n)
{
    size_t i = 0;
    while (i < n) {
        const uint8_t lead = p[i];
        size_t length;
        uint32_t value;
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
        } else {
            return false; // a continuation byte or 0xF8..0xFF as a lead
        }
        if (n - i < length)
            return false;
        for (size_t k = 1; k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            value = value << 6 | (p[i + k] & 0x3F);
        }
        static const uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(common::is_valid_utf8(text) == reference_valid(data, size));
    return 0;
}

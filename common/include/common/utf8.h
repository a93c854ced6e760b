#pragma once

#include <string_view>

namespace common {

// Strict UTF-8: rejects overlong forms, surrogates (U+D800..U+DFFF), code points above
// U+10FFFF, truncated sequences and stray continuation bytes.
bool is_valid_utf8(std::string_view text);

} // namespace common

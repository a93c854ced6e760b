/*
 * Gives each SealError its fixed text, returned or appended.
 */
#include "seal_error.h"

#include <array>

namespace keystow {

std::string_view text_of(SealError error)
{
    // Indexed by enumerator value, so the entries must follow SealError's order: UnknownFlags is 4
    // and picks "unknown flags". A new kind needs an entry and a larger size.
    static constexpr std::array<std::string_view, 11> TEXTS = {
        "blob too short",
        "bad magic",
        "unsupported version",
        "unsupported algorithm",
        "unknown flags",
        "blob bound to another device",
        "replayed blob (counter not advanced)",
        "counter overflow",
        "authentication failed (tampered or wrong key)",
        "output buffer too small",
        "plaintext too large",
    };
    return TEXTS[static_cast<size_t>(error)];
}

void append_text(std::string& out, SealError error)
{
    out += text_of(error);
}

} // namespace keystow

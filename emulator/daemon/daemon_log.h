// The daemon's diagnostics: one line each on stderr, written with a single write so lines of
// concurrent connections never interleave. Never given buffer contents or secrets.
#pragma once

#include <string_view>

namespace emu::daemon {

void log_line(std::string_view text);

} // namespace emu::daemon

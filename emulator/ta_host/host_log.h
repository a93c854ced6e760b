// The secure world's diagnostics: one line each on stderr, written with a single write so lines
// of concurrent connections never interleave. Never given buffer contents or secrets. The TA
// host and the daemon above it both write here.
#pragma once

#include <string_view>

namespace emu {

void log_line(std::string_view text);

} // namespace emu

#pragma once

#include <string>

namespace base {

// The one place where an errno value becomes text.

// The C library's description of it alone, for messages that say the number nowhere.
std::string os_error_description(int error_number);

// "<C library description> (os error N)".
std::string os_error_text(int error_number);

} // namespace base

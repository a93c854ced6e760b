#pragma once

#include <string>

namespace base {

// The one place where an errno value becomes text: "<C library description> (os error N)".
std::string os_error_text(int error_number);

} // namespace base

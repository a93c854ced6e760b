#include <common/os_error.h>

#include <fmt/format.h>

#include <cstring>

namespace common {

std::string os_error_text(int error_number)
{
    // strerror_r (GNU form) never hands back a pointer into shared static storage that a
    // later call could overwrite while we format it.
    char buffer[256];
    const char* description = strerror_r(error_number, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", description, error_number);
}

} // namespace common

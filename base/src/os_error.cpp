#include <base/os_error.h>

#include <string.h>

namespace base {

std::string os_error_description(int error_number)
{
    // strerror_r (GNU form) never hands back a pointer into shared static storage that a
    // later call could overwrite while we use it.
    char buffer[256];
    return strerror_r(error_number, buffer, sizeof buffer);
}

std::string os_error_text(int error_number)
{
    return os_error_description(error_number) + " (os error " + std::to_string(error_number) + ")";
}

} // namespace base

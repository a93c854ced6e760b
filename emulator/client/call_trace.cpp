/*
 * Appends one formatted line per call to the file the environment names, and silently drops the
 * line if formatting or opening fails.
 */
#include "call_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace emu::client {

void trace_call(const char* format, ...)
{
    const char* path = ::secure_getenv("KEYSTOW_TEE_TRACE");
    if (!path || !*path)
        return;
    // The caller must not see an errno changed by tracing.
    int saved_errno = errno;
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(line, sizeof line - 1, format, arguments);
    va_end(arguments);
    if (length >= 0) {
        // vsnprintf returns the untruncated length, so a 2000-character line is capped at 1022
        // characters, leaving room for the newline.
        size_t size = std::min<size_t>(static_cast<size_t>(length), sizeof line - 2);
        line[size] = '\n';
        int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) {
            ssize_t ignored = ::write(fd, line, size + 1);
            (void)ignored;
            ::close(fd);
        }
    }
    errno = saved_errno;
}

} // namespace emu::client

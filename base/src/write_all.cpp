/*
 * Hands the unwritten rest of a span to write until none is left; an empty span succeeds without a
 * system call.
 */
#include <base/write_all.h>

#include <unistd.h>

#include <cerrno>

namespace base {

std::expected<void, int> write_all(int fd, std::span<const uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(errno);
        }
        if (n == 0)
            return std::unexpected(EIO); // no progress: retrying would spin
        // After 3 of 10 bytes, the next pass offers the last 7.
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
}

} // namespace base

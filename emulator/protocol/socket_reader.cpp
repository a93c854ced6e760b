/*
 * Turns a stream socket into exact-length reads. read_exact first drains what an earlier recv left
 * in the buffer, then calls receive, which waits against the optional deadline before each recv.
 * The bytes from begin_ to end_ are received but not yet handed out, so waiting for input has to
 * look there before it asks the kernel.
 */
#include "socket_reader.h"

#include <base/os_error.h>
#include <base/try.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace emu::wire {

namespace {

// Waits until `fd` is readable: true when it is, false when `timeout_ms` ran out.
std::expected<bool, WireError> wait_readable(int fd, int timeout_ms)
{
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        int ready = ::poll(&waiting, 1, timeout_ms);
        if (ready >= 0)
            return ready > 0;
        if (errno != EINTR)
            return std::unexpected(
                WireError{WireErrc::Io, std::string("poll: ") + base::os_error_description(errno)});
    }
}

} // namespace

std::expected<bool, WireError> SocketReader::wait_for_input(std::chrono::milliseconds timeout)
{
    // poll knows nothing of bytes already taken off the socket, so a frame sitting in the buffer
    // would otherwise look like silence.
    if (begin_ < end_)
        return true;
    // A negative timeout would make poll wait forever, and one beyond INT32_MAX would not fit its
    // int argument.
    auto limited = std::min<std::chrono::milliseconds::rep>(timeout.count(), INT32_MAX);
    return wait_readable(fd_, static_cast<int>(std::max<std::chrono::milliseconds::rep>(limited, 0)));
}

std::expected<size_t, WireError> SocketReader::receive(uint8_t* into, size_t size)
{
    for (;;) {
        // The time left is worked out afresh before each recv, so small arrivals do not extend the
        // deadline.
        if (deadline_) {
            const bool ready = KEYSTOW_TRY(wait_readable(fd_, milliseconds_until(*deadline_)));
            if (!ready)
                return std::unexpected(
                    WireError{WireErrc::TimedOut, "receive: the frame did not arrive in time"});
        }
        ssize_t got = ::recv(fd_, into, size, 0);
        if (got >= 0)
            return static_cast<size_t>(got);
        if (errno == EINTR)
            continue;
        // On a blocking socket this means that a receive timeout set on the socket itself ran out.
        // It is reported as Io, apart from the deadline's TimedOut.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::unexpected(WireError{WireErrc::Io, "receive: timed out"});
        return std::unexpected(
            WireError{WireErrc::Io, std::string("receive: ") + base::os_error_description(errno)});
    }
}

std::expected<void, WireError> SocketReader::read_exact(std::span<uint8_t> out)
{
    size_t filled = 0;
    while (filled < out.size()) {
        if (begin_ < end_) {
            size_t n = std::min(end_ - begin_, out.size() - filled);
            std::memcpy(out.data() + filled, buffer_.data() + begin_, n);
            begin_ += n;
            filled += n;
            continue;
        }
        size_t wanted = out.size() - filled;
        // A large read goes straight to its destination; a small one refills the buffer so
        // that the fields after it cost no further system call.
        bool direct = wanted >= buffer_.size();
        // Reached with the buffer empty, so nothing is overtaken. For 10000 bytes with 100
        // buffered, 100 are copied and 9900 requested directly; if 6000 arrive, the last 3900 are
        // below 4096 and go through the buffer.
        const size_t got = KEYSTOW_TRY(direct ? receive(out.data() + filled, wanted)
                                              : receive(buffer_.data(), buffer_.size()));
        if (got == 0) {
            if (filled == 0)
                return std::unexpected(WireError{WireErrc::Closed, "connection closed"});
            return std::unexpected(WireError{WireErrc::Truncated, "connection closed inside a frame"});
        }
        if (direct) {
            filled += got;
        } else {
            begin_ = 0;
            end_ = got;
        }
    }
    return {};
}

} // namespace emu::wire

#include "socket_reader.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace emu::wire {

std::expected<size_t, WireError> SocketReader::receive(uint8_t* into, size_t size)
{
    for (;;) {
        ssize_t got = ::recv(fd_, into, size, 0);
        if (got >= 0)
            return static_cast<size_t>(got);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::unexpected(WireError{WireErrc::Io, "receive: timed out"});
        return std::unexpected(WireError{WireErrc::Io, std::string("receive: ") + std::strerror(errno)});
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
        auto got = direct ? receive(out.data() + filled, wanted)
                          : receive(buffer_.data(), buffer_.size());
        if (!got)
            return std::unexpected(got.error());
        if (*got == 0) {
            if (filled == 0)
                return std::unexpected(WireError{WireErrc::Closed, "connection closed"});
            return std::unexpected(WireError{WireErrc::Truncated, "connection closed inside a frame"});
        }
        if (direct) {
            filled += *got;
        } else {
            begin_ = 0;
            end_ = *got;
        }
    }
    return {};
}

} // namespace emu::wire

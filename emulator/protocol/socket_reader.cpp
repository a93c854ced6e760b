#include "socket_reader.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace emu::wire {

std::expected<size_t, WireError> SocketReader::receive(uint8_t* into, size_t size)
{
    // A frame brings at most one descriptor per slot; room for a few more shows a peer that
    // sends too many as a truncated control message rather than as silently closed ones.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * 2 * kSlotCount)];
    for (;;) {
        iovec vector{into, size};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return std::unexpected(WireError{WireErrc::Io, "receive: timed out"});
            return std::unexpected(WireError{WireErrc::Io, std::string("receive: ") + std::strerror(errno)});
        }
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
                continue;
            size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                descriptors_.emplace_back(fd);
            }
        }
        if (message.msg_flags & MSG_CTRUNC)
            return std::unexpected(WireError{WireErrc::Malformed, "more descriptors than a frame carries"});
        return static_cast<size_t>(got);
    }
}

UniqueFd SocketReader::take_descriptor()
{
    if (descriptors_.empty())
        return {};
    UniqueFd fd = std::move(descriptors_.front());
    descriptors_.pop_front();
    return fd;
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

#include "daemon_link.h"

#include "protocol/wire_messages.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace emu::client {
namespace {

constexpr int HANDSHAKE_TIMEOUT_SECONDS = 10;

bool connect_socket(int fd, const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating NUL: Linux's sun_path has 108 bytes, so 107
    // characters pass and 108 do not. An empty path would start with a NUL, which Linux takes as
    // an abstract socket name.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (errno != EINTR)
        return false;
    // An interrupted connect goes on by itself; wait for its outcome.
    pollfd waiting{fd, POLLOUT, 0};
    while (::poll(&waiting, 1, HANDSHAKE_TIMEOUT_SECONDS * 1000) < 0)
        if (errno != EINTR)
            return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool peer_is_trusted(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    // The effective user counts, so a set-user-ID client accepts a daemon of the user it acts as,
    // not of the one who started it.
    return credentials.uid == 0 || credentials.uid == ::geteuid();
}

void set_receive_timeout(int fd, int seconds)
{
    // Zero seconds means no limit to the kernel; connect_to_daemon uses that to lift the timeout
    // after the handshake.
    timeval timeout{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

} // namespace

std::expected<DaemonLink, LinkError> connect_to_daemon(const std::string& socket_path,
                                                       wire::HelloPurpose purpose)
{
    DaemonLink link;
    link.fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!link.fd || !connect_socket(link.fd.get(), socket_path))
        return std::unexpected(LinkError{LinkFailure::Unreachable});
    if (!peer_is_trusted(link.fd.get()))
        return std::unexpected(LinkError{LinkFailure::ForeignPeer});

    set_receive_timeout(link.fd.get(), HANDSHAKE_TIMEOUT_SECONDS);
    // A daemon that cannot serve us answers at once and hangs up without reading: our Hello
    // may then find the connection closed, yet its answer is there to read.
    bool said_hello = wire::encode_hello(purpose).send(link.fd.get()).has_value();
    link.reader = std::make_unique<wire::SocketReader>(link.fd.get());
    auto header = wire::read_header(*link.reader, wire::DEFAULT_MAX_PAYLOAD);
    if (!header || header->type != wire::MessageType::HelloReply)
        return std::unexpected(LinkError{LinkFailure::HandshakeFailed});
    wire::PayloadReader payload(*link.reader, header->length);
    auto result = wire::decode_hello_reply(payload);
    if (!result)
        return std::unexpected(LinkError{LinkFailure::HandshakeFailed});
    if (*result != TEEC_SUCCESS)
        return std::unexpected(LinkError{LinkFailure::Refused, *result});
    if (!said_hello)
        return std::unexpected(LinkError{LinkFailure::HandshakeFailed});
    // A TA may take as long as it needs; a daemon that dies still ends the wait.
    set_receive_timeout(link.fd.get(), 0);
    return link;
}

} // namespace emu::client

#include "listener.h"

#include "ta_host/host_log.h"

#include <base/os_error.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace emu::daemon {

Listener::Listener(base::UniqueFd fd, std::string path, dev_t device, ino_t inode)
    : fd_(std::move(fd)), path_(std::move(path)), device_(device), inode_(inode)
{
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), device_(other.device_), inode_(other.inode_)
{
    // Moving a string need not empty it, and a path left here would make the moved-from object
    // unlink the live socket.
    other.path_.clear();
}

Listener::~Listener()
{
    if (path_.empty())
        return;
    // Only our own socket: a successor may already have replaced it.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
        ::unlink(path_.c_str());
}

std::expected<Listener, ListenError> Listener::open(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // On Linux sun_path holds 108 bytes, so 107 characters and the terminator are the most that
    // fit. An empty path is refused too, since it would name no file.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return std::unexpected(ListenError{false, "socket path too long for a Unix socket: " + path});
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    auto* raw_address = reinterpret_cast<const sockaddr*>(&address);

    struct stat existing {};
    // lstat does not follow a symbolic link, so a link at the path is refused as not a socket,
    // even when it points to one.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            return std::unexpected(ListenError{false, path + " exists and is not a socket"});
        base::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!probe)
            return std::unexpected(ListenError{false, "socket: " + base::os_error_description(errno)});
        if (::connect(probe.get(), raw_address, sizeof address) == 0)
            return std::unexpected(ListenError{true, "another keystow-teed is already listening on " + path});
        // Only ECONNREFUSED shows that nobody listens. Any other error, such as EACCES, proves
        // nothing about the owner, so the file stays.
        if (errno != ECONNREFUSED)
            return std::unexpected(
                ListenError{false, "cannot check " + path + ": " + base::os_error_description(errno)});
        log_line("replacing stale socket " + path);
        // ENOENT is fine here: the file is gone, which is all the bind needs.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(ListenError{false, "cannot remove stale socket " + path + ": " +
                                                          base::os_error_description(errno)});
    }

    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return std::unexpected(ListenError{false, "socket: " + base::os_error_description(errno)});
    if (::bind(fd.get(), raw_address, sizeof address) != 0) {
        // Saved at once, because building the message may change errno.
        int error = errno;
        // Someone bound the path between our check and our bind.
        return std::unexpected(ListenError{error == EADDRINUSE,
                                           "cannot bind " + path + ": " + base::os_error_description(error)});
    }
    struct stat created {};
    if (::lstat(path.c_str(), &created) != 0) {
        int error = errno;
        return std::unexpected(
            ListenError{false, "cannot stat " + path + ": " + base::os_error_description(error)});
    }
    // Built before listen, so that if listen fails the destructor removes the file just bound.
    Listener listener(std::move(fd), path, created.st_dev, created.st_ino);
    if (::listen(listener.fd(), SOMAXCONN) != 0)
        return std::unexpected(
            ListenError{false, "cannot listen on " + path + ": " + base::os_error_description(errno)});
    return listener;
}

} // namespace emu::daemon

// The daemon's listening socket. It replaces a stale socket file, refuses to start beside a
// live daemon, and removes its own socket file when it goes.
#pragma once

#include <base/unique_fd.h>

#include <sys/types.h>

#include <expected>
#include <string>

namespace emu::daemon {

struct ListenError {
    bool already_running = false; // a daemon answers on the path
    std::string text;
};

class Listener {
public:
    static std::expected<Listener, ListenError> open(const std::string& path);
    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&&) = delete;
    ~Listener();
    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

private:
    Listener(base::UniqueFd fd, std::string path, dev_t device, ino_t inode);

    base::UniqueFd fd_;
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

} // namespace emu::daemon

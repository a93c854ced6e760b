#include "server.h"

#include "connection_set.h"
#include "protocol/wire_messages.h"
#include "ta_host/host_log.h"

#include <base/os_error.h>
#include <base/unique_fd.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace emu::daemon {
namespace {

// Tells a client the secure world is busy and hangs up, without reading anything: the
// handshake's answer always has the same layout, and the client reads it even when its own
// Hello found the connection closed. Never blocks the accepting thread.
void refuse_as_busy(base::UniqueFd client)
{
    auto sent =
        wire::encode_hello_reply(TEEC_ERROR_BUSY).send(client.get(), std::chrono::steady_clock::now());
    (void)sent;
}

// Logs the first refusal of a run of them, not every one of a flood.
class RefusalLog {
public:
    void refused(const std::string& why)
    {
        if (!refusing_)
            log_line("refusing new connections as busy: " + why);
        refusing_ = true;
    }
    void accepted() { refusing_ = false; }

private:
    bool refusing_ = false;
};

// A descriptor held in reserve: when the table is full, giving it back lets the daemon
// accept one connection more, only to tell it that it is busy. Without it such a client
// would wait in the listen queue for an answer that never comes.
class SpareDescriptor {
public:
    explicit SpareDescriptor(int listen_fd) : listen_fd_(listen_fd) { take(); }
    // Refuses one waiting connection on the spare descriptor; false when there is none.
    bool refuse_one()
    {
        if (!spare_)
            return false;
        spare_.reset();
        base::UniqueFd client(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
        bool refused = static_cast<bool>(client);
        if (client)
            refuse_as_busy(std::move(client));
        take();
        return refused;
    }

private:
    void take() { spare_.reset(::fcntl(listen_fd_, F_DUPFD_CLOEXEC, 0)); }

    int listen_fd_;
    base::UniqueFd spare_;
};

} // namespace

size_t fit_connection_cap(size_t wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return wanted;
    // The rest of the table is kept for what connections open meanwhile: TA storage files,
    // the listener, logs, the spare descriptor.
    rlim_t reserve = std::min<rlim_t>(64, limit.rlim_cur / 2);
    rlim_t room = limit.rlim_cur > reserve ? limit.rlim_cur - reserve : 1;
    return std::max<size_t>(1, std::min<rlim_t>(wanted, room));
}

void run_server(int listen_fd, int stop_fd, HostContext& host)
{
    ConnectionSet connections;
    SpareDescriptor spare(listen_fd);
    RefusalLog refusals;
    uint64_t next_id = 1;
    bool accepting = true;
    for (;;) {
        pollfd waiting[2] = {{stop_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        // After a failed accept with nothing to fall back on, pause briefly instead of spinning.
        int ready = ::poll(waiting, accepting ? 2 : 1, accepting ? -1 : 100);
        if (ready < 0 && errno != EINTR) {
            log_line(std::string("poll: ") + base::os_error_description(errno));
            return;
        }
        connections.reap_finished();
        if (waiting[0].revents)
            return;
        if (!accepting) {
            accepting = true;
            continue;
        }
        if (!(waiting[1].revents & POLLIN))
            continue;
        base::UniqueFd client(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            if (errno == EMFILE || errno == ENFILE) {
                refusals.refused(std::string("cannot accept a connection: ") +
                                 base::os_error_description(errno));
                accepting = spare.refuse_one();
            } else if (errno == ENOBUFS || errno == ENOMEM) {
                log_line(std::string("cannot accept a connection: ") + base::os_error_description(errno));
                accepting = false;
            }
            continue;
        }
        if (connections.placed() >= host.limits.max_connections) {
            refusals.refused("all " + std::to_string(host.limits.max_connections) + " connections in use");
            refuse_as_busy(std::move(client));
            continue;
        }
        uint64_t id = next_id++;
        if (!connections.start(client, id, host)) {
            refusals.refused("no thread for connection " + std::to_string(id));
            refuse_as_busy(std::move(client));
            continue;
        }
        refusals.accepted();
    }
}

} // namespace emu::daemon

#include "server.h"

#include "common/unique_fd.h"
#include "daemon_log.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <system_error>
#include <thread>

namespace emu::daemon {
namespace {

// The live connections and their threads. Only the accepting thread touches the list; a
// connection's thread only raises its `finished` flag.
class ConnectionSet {
public:
    ConnectionSet() = default;
    ConnectionSet(const ConnectionSet&) = delete;
    ConnectionSet& operator=(const ConnectionSet&) = delete;

    ~ConnectionSet()
    {
        for (auto& connection : connections_)
            ::shutdown(connection->fd.get(), SHUT_RDWR);
        for (auto& connection : connections_)
            connection->thread.join();
    }

    void start(UniqueFd fd, uint64_t id, HostContext& host)
    {
        auto connection = std::make_unique<Connection>();
        connection->fd = std::move(fd);
        Connection* raw = connection.get();
        try {
            raw->thread = std::thread([raw, id, &host] {
                serve_connection(raw->fd.get(), id, host);
                // The peer sees the end now; the descriptor itself is closed after the join,
                // so its number cannot be reused while the accepting thread may still use it.
                ::shutdown(raw->fd.get(), SHUT_RDWR);
                raw->finished.store(true, std::memory_order_release);
            });
        } catch (const std::system_error& error) {
            log_line("connection " + std::to_string(id) + ": no thread for it (" + error.what() +
                     "); closing it");
            return;
        }
        connections_.push_back(std::move(connection));
    }

    void reap_finished()
    {
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->finished.load(std::memory_order_acquire)) {
                (*it)->thread.join();
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    struct Connection {
        UniqueFd fd; // closed only after the thread has been joined
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    std::list<std::unique_ptr<Connection>> connections_;
};

} // namespace

void run_server(int listen_fd, int stop_fd, HostContext& host)
{
    ConnectionSet connections;
    uint64_t next_id = 1;
    bool accepting = true;
    for (;;) {
        pollfd waiting[2] = {{stop_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        // After a failed accept (out of descriptors) pause briefly instead of spinning.
        int ready = ::poll(waiting, accepting ? 2 : 1, accepting ? -1 : 100);
        if (ready < 0 && errno != EINTR) {
            log_line(std::string("poll: ") + std::strerror(errno));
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
        UniqueFd client(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                log_line(std::string("cannot accept a connection: ") + std::strerror(errno));
                accepting = false;
            }
            continue;
        }
        connections.start(std::move(client), next_id++, host);
    }
}

} // namespace emu::daemon

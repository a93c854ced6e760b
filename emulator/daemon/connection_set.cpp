#include "connection_set.h"

#include "ta_host/host_log.h"

#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <string>

namespace emu::daemon {

ConnectionSet::~ConnectionSet()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    for (auto& connection : connections_)
        ::shutdown(connection->fd.get(), SHUT_RDWR);
    wake_.notify_all();
    for (auto& worker : workers_)
        worker.join();
}

bool ConnectionSet::start(base::UniqueFd& fd, uint64_t id, HostContext& host)
{
    auto connection = std::make_unique<Connection>();
    Connection* raw = connection.get();
    raw->fd = std::move(fd);
    raw->id = id;
    raw->host = &host;
    placed_.fetch_add(1, std::memory_order_acq_rel);
    // Listed before any thread can see it: the list owns it until it has finished.
    connections_.push_back(std::move(connection));
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(raw);
        if (waiting_.size() > idle_) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::exception& error) {
                log_line("connection " + std::to_string(id) + ": no thread for it (" + error.what() + ")");
                waiting_.pop_back();
                release_place(*raw);
                fd = std::move(raw->fd);
                connections_.pop_back();
                return false;
            }
        }
    }
    wake_.notify_one();
    return true;
}

void ConnectionSet::reap_finished()
{
    std::erase_if(connections_, [](const auto& connection) {
        return connection->finished.load(std::memory_order_acquire);
    });
    std::vector<std::thread::id> ended;
    {
        std::lock_guard lock(mutex_);
        ended.swap(ended_);
    }
    for (std::thread::id id : ended) {
        auto worker = std::find_if(workers_.begin(), workers_.end(),
                                   [id](const std::thread& thread) { return thread.get_id() == id; });
        if (worker != workers_.end()) {
            worker->join();
            workers_.erase(worker);
        }
    }
}

void ConnectionSet::work()
{
    std::unique_lock lock(mutex_);
    ++idle_;
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty())
            break;
        Connection& connection = *waiting_.front();
        waiting_.pop_front();
        --idle_;
        lock.unlock();
        const bool stays = serve(connection);
        lock.lock();
        if (!stays)
            break;
    }
    ended_.push_back(std::this_thread::get_id());
}

bool ConnectionSet::serve(Connection& connection)
{
    const std::function<void()> release = [this, &connection] { release_place(connection); };
    serve_connection(connection.fd.get(), connection.id, *connection.host, release);
    release();
    // The thread counts as waiting before the peer sees the end, so that the peer's next
    // connection (a session after its context's) finds it instead of starting another.
    bool stays = false;
    {
        std::lock_guard lock(mutex_);
        stays = !stopping_ && idle_ < SPARE_WORKERS;
        if (stays)
            ++idle_;
    }
    // The place is free before the peer sees the end, so a client that saw it can count on
    // the room. Marking it finished is the last touch: the accepting thread may then close
    // the descriptor, whose number cannot be reused before.
    ::shutdown(connection.fd.get(), SHUT_RDWR);
    connection.finished.store(true, std::memory_order_release);
    return stays;
}

void ConnectionSet::release_place(Connection& connection)
{
    if (connection.placed.exchange(false, std::memory_order_acq_rel))
        placed_.fetch_sub(1, std::memory_order_acq_rel);
}

} // namespace emu::daemon

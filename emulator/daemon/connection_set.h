// The live connections and the threads that serve them.
//
// A thread whose connection ends waits for the next one instead of ending (up to
// SPARE_WORKERS of them wait at once): starting a thread costs this daemon more than a whole
// call into a TA does, and a client opens two connections per run. Only the accepting thread
// calls start() and reap_finished(); a serving thread only gives back its connection's place
// and marks it finished.
#pragma once

#include "client_connection.h"

#include <base/unique_fd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace emu::daemon {

class ConnectionSet {
public:
    static constexpr size_t SPARE_WORKERS = 4;

    ConnectionSet() = default;
    ConnectionSet(const ConnectionSet&) = delete;
    ConnectionSet& operator=(const ConnectionSet&) = delete;
    // Ends every connection and waits for every thread.
    ~ConnectionSet();

    // Connections that take a place among those served at once.
    size_t placed() const { return placed_.load(std::memory_order_acquire); }

    // False when no thread can be had for it; the descriptor is then given back.
    bool start(base::UniqueFd& fd, uint64_t id, HostContext& host);
    // Closes the descriptors of ended connections and joins the threads that ended.
    void reap_finished();

private:
    struct Connection {
        base::UniqueFd fd; // closed by the accepting thread once the connection has finished
        uint64_t id = 0;
        HostContext* host = nullptr;
        std::atomic<bool> placed{true};
        std::atomic<bool> finished{false};
    };

    void work();
    // Serves the connection to its end; true when the thread stays to wait for another.
    bool serve(Connection& connection);
    void release_place(Connection& connection);

    std::list<std::unique_ptr<Connection>> connections_;
    std::atomic<size_t> placed_{0};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Connection*> waiting_; // accepted, not yet taken by a thread
    size_t idle_ = 0;                 // threads waiting for a connection, or about to
    bool stopping_ = false;
    std::list<std::thread> workers_;
    std::vector<std::thread::id> ended_; // threads that have left work(), to be joined
};

} // namespace emu::daemon

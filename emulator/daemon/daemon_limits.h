// What the daemon grants its clients, so that no client, or crowd of them, can take it over.
// The defaults fit the system service (packaging/keystow-teed.service.in: its LimitNOFILE and
// MemoryMax are set from them); the command line changes each one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace emu::daemon {

struct DaemonLimits {
    // Connections served at once; a client beyond them is told the secure world is busy.
    // Lowered at start to what the descriptor limit leaves room for.
    size_t max_connections = 128;
    // The memory that all requests in flight may hold together: twice the largest request a
    // frame carries (256 MiB), so one such request never keeps out a second.
    uint64_t memory_budget = uint64_t{512} << 20;
    // How long a frame that has begun may take to arrive, and an answer to be taken.
    std::chrono::seconds frame_timeout{60};
    // How long a connection may stay silent between frames: a client may hold a session
    // open between its calls, so generously, though never forever.
    std::chrono::seconds idle_timeout{600};
};

} // namespace emu::daemon

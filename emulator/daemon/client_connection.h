// Serves one client connection: the handshake, then at most one session and its calls.
// Whatever goes wrong costs only this connection, and is logged in one line.
#pragma once

#include "daemon_limits.h"
#include "memory_budget.h"
#include "secure_world_front.h"

#include <cstdint>
#include <functional>

namespace emu::daemon {

struct HostContext {
    // What the connections talk to: the TAs, behind the fault plan if there is one.
    SecureWorldFront& world;
    uint32_t max_payload = 0;
    DaemonLimits limits{};
    // Shared by every connection; sized by `limits`.
    MemoryBudget budget{limits.memory_budget};
};

// Returns when the client closes the connection, the connection fails, stays silent longer
// than the limits allow, or the secure world hangs up on it. Never throws. `release_place` is called
// once the connection no longer counts among those the daemon serves at once, before a
// context's handshake is answered (its connection ends there); the caller releases it at the
// end in any case.
void serve_connection(int fd, uint64_t connection_id, HostContext& host,
                      const std::function<void()>& release_place);

} // namespace emu::daemon

// Serves one client connection: the handshake, then at most one session and its calls.
// Whatever goes wrong costs only this connection, and is logged in one line.
#pragma once

#include "fault_plan.h"
#include "ta_registry.h"

#include <cstdint>

namespace emu::daemon {

struct HostContext {
    const TaRegistry& tas;
    FaultPlan& plan;
    uint32_t max_payload = 0;
};

// Returns when the client closes the connection, the connection fails, or the fault plan
// drops it. Never throws.
void serve_connection(int fd, uint64_t connection_id, HostContext& host);

} // namespace emu::daemon

// Accepts clients and serves each on a thread of its own.
#pragma once

#include "client_connection.h"

#include <cstddef>

namespace emu::daemon {

// Serves connections on `listen_fd` until `stop_fd` becomes readable; then shuts every
// connection down, waits for its thread and returns. Beyond host.limits.max_connections, or
// when no descriptor or thread is left for one, a client is answered TEEC_ERROR_BUSY at once.
void run_server(int listen_fd, int stop_fd, HostContext& host);

// `wanted` connections, or fewer when the descriptor limit leaves no room for them besides
// what the daemon opens meanwhile (half the table, up to 64 descriptors, is kept for that).
size_t fit_connection_cap(size_t wanted);

} // namespace emu::daemon

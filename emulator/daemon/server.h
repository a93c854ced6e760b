// Accepts clients and serves each on a thread of its own.
#pragma once

#include "client_connection.h"

namespace emu::daemon {

// Serves connections on `listen_fd` until `stop_fd` becomes readable; then shuts every
// connection down, waits for its thread and returns.
void run_server(int listen_fd, int stop_fd, HostContext& host);

} // namespace emu::daemon

// keystow-teed's life: its start-up, a list of named steps, then serving until a stop signal.
#pragma once

#include "daemon_options.h"

namespace emu::daemon {

// Besides EXIT_FAILURE (1):
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_ALREADY_RUNNING = 3;

// Starts the daemon as `options` say and serves until SIGTERM or SIGINT. Returns the exit
// status; a step that fails has logged why.
int run_daemon(const DaemonOptions& options);

} // namespace emu::daemon

// keystow-teed started as a child process and waited for until it listens (no sleeps: it
// writes a byte to the descriptor given with --ready-fd once it accepts connections).
#pragma once

#include "process.h"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The daemon the tests run: the one built here, or in system mode the one configured with
// -DKEYSTOW_TEED; empty when there is none.
std::string teed_path();

struct DaemonOptions {
    std::string socket;
    std::string state_dir;
    std::string plan = {};              // a fault-plan file (empty: none)
    std::vector<std::string> args = {}; // more options
    std::vector<Limit> limits = {};
    std::optional<User> user = {};
    std::chrono::seconds ready_within = std::chrono::seconds(30);
};

// The running daemon, or why it is not listening (its own messages go to our stderr).
std::expected<Process, std::string> start_daemon(const DaemonOptions& options);

} // namespace testsupport

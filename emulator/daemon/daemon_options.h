// The command line of keystow-teed.
#pragma once

#include "daemon_limits.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace emu::daemon {

struct DaemonOptions {
    std::optional<std::string> socket_path;
    std::optional<std::string> state_dir;
    std::optional<std::string> ta_dir;
    std::optional<std::string> plan_file;
    std::optional<std::string> pidfile;
    std::optional<int> ready_fd;
    DaemonLimits limits;
    bool max_connections_given = false; // else the default is fitted to the descriptor limit
    bool background = false;
    bool help = false;
};

// Accepts "--name value" and "--name=value". An error text names the offending argument.
std::expected<DaemonOptions, std::string> parse_daemon_options(const std::vector<std::string>& args);

// The --help text, written from the same table of options the parser reads.
std::string daemon_usage();

} // namespace emu::daemon

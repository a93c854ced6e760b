/*
 * Keeps one emulator daemon per object, with its paths and launch options settled in the
 * constructor and stored in daemon_options_. start() reads nothing else, so restart() comes back
 * on the same socket, state directory and plan. Clients are pointed at the daemon by env(), and
 * trace() reads back the trace file that env() names.
 */
#include "secure_world.h"

#include "files.h"

#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace testsupport {

SecureWorld::SecureWorld() : SecureWorld(Options{})
{
}

// dir_ is declared before trace_path_, so it already exists when this initialiser asks it for a
// path.
SecureWorld::SecureWorld(Options options) : trace_path_(dir_.file("trace"))
{
    daemon_options_.socket = dir_.file("s/socket");
    daemon_options_.state_dir = options.state_dir.empty() ? dir_.file("state") : options.state_dir;
    if (!options.plan.empty()) {
        daemon_options_.plan = dir_.file("plan");
        write_file(daemon_options_.plan, options.plan);
    }
    daemon_options_.args = std::move(options.args);
    daemon_options_.limits = std::move(options.limits);
    start();
}

void SecureWorld::start()
{
    auto started = start_daemon(daemon_options_);
    if (!started)
        throw std::runtime_error("SecureWorld: " + started.error());
    daemon_ = std::move(*started);
}

Env SecureWorld::env() const
{
    return {{"KEYSTOW_TEE_SOCKET", daemon_options_.socket}, {"KEYSTOW_TEE_TRACE", trace_path_}};
}

std::vector<std::string> SecureWorld::trace() const
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(trace_path_));
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

std::vector<std::string> SecureWorld::trace_calls() const
{
    std::vector<std::string> calls;
    // On a line without a space find() gives npos, and substr() then keeps the whole line.
    for (const std::string& line : trace())
        calls.push_back(line.substr(0, line.find(' ')));
    return calls;
}

void SecureWorld::clear_trace()
{
    (void)::truncate(trace_path_.c_str(), 0);
}

void SecureWorld::stop()
{
    // A daemon already reaped is skipped, so the destructor may follow an explicit stop().
    if (!daemon_.reaped())
        daemon_.stop();
}

void SecureWorld::restart()
{
    stop();
    start();
}

Env no_secure_world_env()
{
    return {{"KEYSTOW_TEE_SOCKET", "/nonexistent/keystow-tee-absent/socket"}};
}

} // namespace testsupport

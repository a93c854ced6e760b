/*
 * Starts the daemon as a child and turns its readiness byte into either a live Process or a text
 * saying how the start ended. The child gets the write end of a pipe, the parent drops its own
 * copy, and waiting on the read end then ends with a byte, end of file or a timeout. On failure
 * the child is reaped before the text is built.
 */
#include "daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {
namespace {

// True once the daemon has written its byte; false when it ended or fell silent first.
bool wait_until_ready(int ready, std::chrono::seconds within, bool& timed_out)
{
    pollfd waiting{ready, POLLIN, 0};
    int polled;
    do {
        polled = ::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(within).count()));
    } while (polled < 0 && errno == EINTR);
    // Zero from poll is silence; a daemon that ended makes poll return for the hangup, and read
    // then gives 0 bytes.
    timed_out = polled == 0;
    char byte = 0;
    return polled > 0 && ::read(ready, &byte, 1) == 1;
}

std::string how_it_ended(int status)
{
    return WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                             : "was killed by signal " + std::to_string(WTERMSIG(status));
}

} // namespace

std::string teed_path()
{
    return TESTSUPPORT_TEED_PATH;
}

std::expected<Process, std::string> start_daemon(const DaemonOptions& options)
{
    const std::string teed = teed_path();
    if (teed.empty())
        return std::unexpected("no keystow-teed to run; build with KEYSTOW_TEEC=emulator, or "
                               "configure with -DKEYSTOW_TEED=/path/to/keystow-teed");
    Pipe ready = make_pipe();
    SpawnOptions spawn_options;
    spawn_options.args = {"--socket", options.socket, "--state-dir", options.state_dir};
    if (!options.plan.empty())
        spawn_options.args.insert(spawn_options.args.end(), {"--plan", options.plan});
    spawn_options.args.insert(spawn_options.args.end(), options.args.begin(), options.args.end());
    spawn_options.args.insert(spawn_options.args.end(), {"--ready-fd", std::to_string(ready.write.get())});
    spawn_options.pass_fds = {ready.write.get()};
    spawn_options.limits = options.limits;
    spawn_options.user = options.user;

    auto daemon = spawn(teed, spawn_options);
    // While this copy is open, a daemon that dies gives no end of file and the wait runs its full
    // time.
    ready.write.reset();
    if (!daemon)
        return std::unexpected(teed + ": " + daemon.error().text());
    bool timed_out = false;
    if (wait_until_ready(ready.read.get(), options.ready_within, timed_out))
        return std::move(*daemon);
    // A silent daemon is still running, so the wait below would block without the kill.
    if (timed_out)
        daemon->signal(SIGKILL);
    const int status = daemon->wait();
    return std::unexpected(
        teed + " " +
        (timed_out ? "did not listen within " + std::to_string(options.ready_within.count()) + " s"
                   : how_it_ended(status)) +
        " before listening (its messages are on stderr above)");
}

} // namespace testsupport

#include "start_up.h"

#include "background.h"
#include "background_log.h"
#include "client_connection.h"
#include "daemon_options.h"
#include "fault_plan.h"
#include "hardware_key.h"
#include "listener.h"
#include "migration/legacy_sealing_state.h"
#include "paths/default_paths.h"
#include "planned_faults.h"
#include "private_directory.h"
#include "protocol/wire_protocol.h"
#include "server.h"
#include "state_directory.h"
#include "storage/storage_files.h"
#include "ta_front.h"
#include "ta_host/host_log.h"
#include "ta_host/ta_directory.h"
#include "ta_registry.h"

#include <base/os_error.h>
#include <base/read_whole_file.h>
#include <base/try.h>

#include <base/temporary_files.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string.h>
#include <string>

namespace {

using namespace emu::daemon;
using emu::log_line;

// Logs the failure itself, so a caller only has to return a status. `what` names the directory in
// the messages.
bool prepare_directory(const std::filesystem::path& dir, const char* what,
                       const std::function<bool(std::string_view)>& ours)
{
    auto prepared = prepare_private_directory(dir, ours);
    if (!prepared) {
        log_line(std::string("cannot use the ") + what + ": " + prepared.error());
        return false;
    }
    if (*prepared)
        log_line(std::string("the ") + what + " " + dir.string() +
                 " was open to other users; restricted it to mode 0700");
    return true;
}

std::expected<FaultPlan, std::string> load_plan(const std::string& file)
{
    auto text = base::read_whole_file(file, SIZE_MAX);
    if (!text)
        return std::unexpected("cannot read the plan: read " + file + ": " +
                               base::os_error_text(text.error()));
    auto plan = FaultPlan::parse(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (!plan)
        return std::unexpected("plan " + file + " " + plan.error());
    return plan;
}

// SIGTERM and SIGINT arrive as a readable descriptor, so the accept loop stops cleanly.
base::UniqueFd block_stop_signals()
{
    ::signal(SIGPIPE, SIG_IGN);
    // Blocking must come before signalfd is of use: an unblocked SIGTERM would end the process by
    // its default action and skip the clean-up. Threads started later inherit the mask, so none of
    // them takes the signal either.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stops, nullptr);
    return base::UniqueFd(::signalfd(-1, &stops, SFD_CLOEXEC));
}

// Wipes the environment's copy of the hardware unique key when the daemon ends.
struct WipedEnvironment {
    emu::TaEnvironment env;
    // explicit_bzero, because a plain memset on memory about to go away may be optimised out.
    ~WipedEnvironment() { ::explicit_bzero(env.hardware_unique_key.data(), env.hardware_unique_key.size()); }
};

// Removes the pidfile at exit. The path stays empty until the file has been written, so a start
// that fails earlier does not delete a pidfile it did not make.
struct PidFile {
    std::string path;
    ~PidFile()
    {
        if (!path.empty())
            ::unlink(path.c_str());
    }
};

// What start-up sets up, in the order it does; it is torn down in reverse.
struct Daemon {
    base::UniqueFd ready;
    FaultPlan plan;
    std::string socket_path;
    std::string state_dir;
    base::UniqueFd background_report;
    base::UniqueFd stop;
    std::optional<Listener> listener;
    base::UniqueFd state;
    // Declared before the TAs, which are loaded with this environment, so the key is wiped only
    // after they are gone.
    WipedEnvironment wiped;
    TaRegistry tas;
    PidFile pidfile;
    DaemonLimits limits;
};

// A start-up step: on failure, it has logged why, and returns the exit status.
using StepResult = std::expected<void, int>;
using Step = StepResult (*)(const DaemonOptions&, Daemon&);

// Logs why start-up ends here; the step returns this.
std::unexpected<int> stop_with(const std::string& why, int status = EXIT_FAILURE)
{
    log_line(why);
    return std::unexpected(status);
}

StepResult take_ready_fd(const DaemonOptions& options, Daemon& daemon)
{
    // This step comes first because later ones open descriptors: a number that was closed at the
    // start could by then belong to the daemon itself and pass this check.
    if (options.ready_fd && ::fcntl(*options.ready_fd, F_GETFD) < 0)
        return stop_with("--ready-fd " + std::to_string(*options.ready_fd) + " is not an open descriptor",
                         EXIT_USAGE);
    daemon.ready.reset(options.ready_fd.value_or(-1));
    // Close-on-exec keeps a program started from here from holding the descriptor open.
    if (daemon.ready)
        ::fcntl(daemon.ready.get(), F_SETFD, FD_CLOEXEC);
    return {};
}

StepResult read_fault_plan(const DaemonOptions& options, Daemon& daemon)
{
    // Without a plan file the default plan stays in place, and serve goes past it.
    if (!options.plan_file)
        return {};
    auto loaded = load_plan(*options.plan_file);
    if (!loaded)
        return stop_with(loaded.error(), EXIT_USAGE);
    daemon.plan = std::move(*loaded);
    return {};
}

StepResult choose_paths(const DaemonOptions& options, Daemon& daemon)
{
    daemon.socket_path = options.socket_path.value_or(emu::socket_path_from_environment());
    if (options.state_dir) {
        daemon.state_dir = *options.state_dir;
        return {};
    }
    // Asked for only when no directory was given, so a missing default cannot stop a daemon that
    // was told where to keep its state.
    auto fallback = emu::default_state_dir();
    if (!fallback)
        return stop_with(fallback.error());
    daemon.state_dir = *fallback;
    return {};
}

StepResult go_to_background(const DaemonOptions& options, Daemon& daemon)
{
    if (!options.background)
        return {};
    auto detached = detach_into_background(daemon.ready.get());
    if (!detached)
        return stop_with(detached.error());
    daemon.background_report = std::move(*detached);
    return {};
}

StepResult catch_stop_signals(const DaemonOptions&, Daemon& daemon)
{
    daemon.stop = block_stop_signals();
    if (!daemon.stop)
        return stop_with(std::string("signalfd: ") + base::os_error_description(errno));
    return {};
}

StepResult open_socket(const DaemonOptions& options, Daemon& daemon)
{
    std::filesystem::path socket_file(daemon.socket_path);
    // A bare name such as tee.sock has no parent path, so it stands for the current directory.
    std::filesystem::path socket_dir =
        socket_file.has_parent_path() ? socket_file.parent_path() : std::filesystem::path(".");
    // The socket's directory may also hold the pidfile (the system service puts it there).
    std::string pid_name;
    // The paths are compared as written: /run/tee/a.pid matches /run/tee/a.sock.
    if (options.pidfile && std::filesystem::path(*options.pidfile).parent_path() == socket_dir)
        pid_name = std::filesystem::path(*options.pidfile).filename().string();
    // Names that do not make the directory a shared one: the socket, the pidfile, and a temporary
    // file left from writing the pidfile. Without a pidfile in this directory pid_name is empty
    // and only the socket's name counts.
    auto in_socket_dir = [&](std::string_view name) {
        return name == socket_file.filename().string() ||
               (!pid_name.empty() && (name == pid_name || base::is_temporary_of(name, pid_name)));
    };
    if (!prepare_directory(socket_dir, "socket directory", in_socket_dir))
        return std::unexpected(EXIT_FAILURE);
    // A second daemon on the same path stops here, before it can touch the state directory, the
    // key or the pidfile. From here on clients can connect, but they wait in the listen queue
    // until run_server accepts them.
    auto listener = Listener::open(daemon.socket_path);
    // A separate status lets a caller tell a daemon that is already running from a real failure.
    if (!listener)
        return stop_with(listener.error().text,
                         listener.error().already_running ? EXIT_ALREADY_RUNNING : EXIT_FAILURE);
    daemon.listener.emplace(std::move(*listener));
    return {};
}

StepResult open_state(const DaemonOptions&, Daemon& daemon)
{
    auto state = open_state_directory(daemon.state_dir);
    if (!state)
        return stop_with(state.error());
    daemon.state = std::move(*state);
    daemon.wiped.env.state_dir = daemon.state_dir;
    // The key is written straight into the environment that migration and the TAs receive, so no
    // second copy is left in this function to wipe.
    if (auto key = load_or_create_hardware_key(daemon.state.get(), daemon.state_dir,
                                               daemon.wiped.env.hardware_unique_key);
        !key)
        return stop_with("hardware unique key: " + key.error());
    return {};
}

// Before any TA runs, so that the sealing TA finds the state an earlier release kept.
StepResult migrate_earlier_release(const DaemonOptions&, Daemon& daemon)
{
    // Needs the state directory and key that open_state has just put into the environment.
    if (auto migrated = emu::migration::migrate_legacy_sealing_state(daemon.wiped.env); !migrated)
        return stop_with(migrated.error());
    return {};
}

StepResult load_tas(const DaemonOptions& options, Daemon& daemon)
{
    std::filesystem::path ta_dir =
        options.ta_dir ? std::filesystem::path(*options.ta_dir) : emu::ta_host::default_ta_dir();
    auto registered = [&]() -> std::expected<void, std::string> {
        auto loaded = KEYSTOW_TRY(emu::ta_host::load_ta_directory(ta_dir, daemon.wiped.env));
        for (auto& ta : loaded)
            KEYSTOW_TRY(daemon.tas.add(std::move(ta)));
        return {};
    }();
    if (!registered)
        return stop_with(registered.error());
    return {};
}

StepResult write_pidfile(const DaemonOptions& options, Daemon& daemon)
{
    if (!options.pidfile)
        return {};
    // Read after go_to_background, so the number is that of the process that goes on to serve.
    std::string pid = std::to_string(::getpid()) + "\n";
    auto written = emu::write_file_atomically(
        *options.pidfile, std::span(reinterpret_cast<const uint8_t*>(pid.data()), pid.size()), 0644);
    if (!written)
        return stop_with("cannot write the pidfile: " + written.error().text);
    // Set only now that the write succeeded: from here the destructor removes the file.
    daemon.pidfile.path = *options.pidfile;
    return {};
}

// A cap given on the command line stands; the default one is fitted to the descriptor
// limit, so that the daemon tells a client it is busy before it runs out of descriptors.
StepResult fit_limits(const DaemonOptions& options, Daemon& daemon)
{
    daemon.limits = options.limits;
    // With a descriptor limit of 1024, 64 are held back and 960 remain, so a cap of 1000 comes
    // back as 960. With a limit of 100, half is held back and 50 remain.
    size_t fitting = fit_connection_cap(daemon.limits.max_connections);
    if (fitting >= daemon.limits.max_connections)
        return {};
    if (options.max_connections_given) {
        log_line("the descriptor limit leaves room for " + std::to_string(fitting) + " connections, not " +
                 std::to_string(daemon.limits.max_connections) +
                 "; clients beyond what it holds are told the secure world is busy");
    } else {
        log_line("serving at most " + std::to_string(fitting) +
                 " connections at once: the descriptor limit leaves no room for " +
                 std::to_string(daemon.limits.max_connections));
        // run_server compares its open connections with this number, so lowering it makes the busy
        // answer come while descriptors are still left.
        daemon.limits.max_connections = fitting;
    }
    return {};
}

// The last step: a daemon in the background lets go of its starter's standard error, which
// has shown every start-up message, and logs to its state directory (or the journal).
StepResult leave_the_starter(const DaemonOptions& options, Daemon& daemon)
{
    if (!options.background)
        return {};
    if (stderr_is_journal()) {
        log_line("listening on " + daemon.socket_path + ", state in " + daemon.state_dir);
        return {};
    }
    log_line("listening on " + daemon.socket_path + ", state in " + daemon.state_dir + ", log in " +
             (std::filesystem::path(daemon.state_dir) / LOG_FILE_NAME).string());
    if (auto moved = log_to_state_directory(daemon.state.get()); !moved)
        return stop_with(moved.error());
    return {};
}

// The TAs, behind the fault plan when one was given, until a stop signal.
void serve(const DaemonOptions& options, Daemon& daemon)
{
    report_listening(daemon.ready);
    report_listening(daemon.background_report);
    TaFront hosted(daemon.tas);
    PlannedFaults planned(daemon.plan, hosted);
    SecureWorldFront& world = options.plan_file ? static_cast<SecureWorldFront&>(planned) : hosted;
    HostContext host{world, emu::wire::DEFAULT_MAX_PAYLOAD, daemon.limits};
    run_server(daemon.listener->fd(), daemon.stop.get(), host);
}

} // namespace

namespace emu::daemon {

int run_daemon(const DaemonOptions& options)
{
    static constexpr Step START_UP[] = {
        take_ready_fd,      read_fault_plan, choose_paths, go_to_background,
        catch_stop_signals, open_socket,     open_state,   migrate_earlier_release,
        load_tas,           write_pidfile,   fit_limits,   leave_the_starter,
    };
    Daemon daemon;
    for (Step step : START_UP)
        if (auto done = step(options, daemon); !done)
            return done.error();
    serve(options, daemon);
    return 0;
}

} // namespace emu::daemon

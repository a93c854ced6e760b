// keystow-teed: the emulated secure world's daemon.
#include "background.h"
#include "client_connection.h"
#include "common/default_paths.h"
#include "daemon_log.h"
#include "daemon_options.h"
#include "fault_plan.h"
#include "hardware_key.h"
#include "listener.h"
#include "private_directory.h"
#include "protocol/wire_protocol.h"
#include "server.h"
#include "state_directory.h"
#include "storage/atomic_file.h"
#include "ta_registry.h"
#include "ta_loader/legacy_sealing_state.h"
#include "ta_loader/ta_directory.h"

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
#include <string.h>
#include <string>

namespace {

using namespace emu::daemon;

// Besides EXIT_FAILURE (1):
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_ALREADY_RUNNING = 3;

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
    auto text = emu::read_whole_file(file);
    if (!text)
        return std::unexpected("cannot read the plan: " + text.error().text);
    auto plan = FaultPlan::parse(std::string_view(reinterpret_cast<const char*>(text->data()),
                                                  text->size()));
    if (!plan)
        return std::unexpected("plan " + file + " " + plan.error());
    return plan;
}

// SIGTERM and SIGINT arrive as a readable descriptor, so the accept loop stops cleanly.
base::UniqueFd block_stop_signals()
{
    ::signal(SIGPIPE, SIG_IGN);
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
    ~WipedEnvironment() { ::explicit_bzero(env.hardware_unique_key.data(), env.hardware_unique_key.size()); }
};

struct PidFile {
    std::string path;
    ~PidFile()
    {
        if (!path.empty())
            ::unlink(path.c_str());
    }
};

std::expected<void, std::string> register_tas(TaRegistry& tas, const emu::TaEnvironment& env,
                                              const std::filesystem::path& ta_dir)
{
    KEYSTOW_TRY(emu::ta_loader::migrate_legacy_sealing_state(env));
    auto loaded = KEYSTOW_TRY(emu::ta_loader::load_ta_directory(ta_dir, env));
    for (auto& ta : loaded)
        KEYSTOW_TRY(tas.add(std::move(ta)));
    return {};
}

int run_daemon(const DaemonOptions& options)
{
    if (options.ready_fd && ::fcntl(*options.ready_fd, F_GETFD) < 0) {
        log_line("--ready-fd " + std::to_string(*options.ready_fd) + " is not an open descriptor");
        return EXIT_USAGE;
    }
    base::UniqueFd ready(options.ready_fd.value_or(-1));
    if (ready)
        ::fcntl(ready.get(), F_SETFD, FD_CLOEXEC);

    FaultPlan plan;
    if (options.plan_file) {
        auto loaded = load_plan(*options.plan_file);
        if (!loaded) {
            log_line(loaded.error());
            return EXIT_USAGE;
        }
        plan = std::move(*loaded);
    }
    std::string socket_path = options.socket_path.value_or(emu::socket_path_from_environment());
    std::string state_dir;
    if (options.state_dir) {
        state_dir = *options.state_dir;
    } else {
        auto fallback = emu::default_state_dir();
        if (!fallback) {
            log_line(fallback.error());
            return EXIT_FAILURE;
        }
        state_dir = *fallback;
    }

    base::UniqueFd background_report;
    if (options.background) {
        auto detached = detach_into_background();
        if (!detached) {
            log_line(detached.error());
            return EXIT_FAILURE;
        }
        background_report = std::move(*detached);
    }
    base::UniqueFd stop = block_stop_signals();
    if (!stop) {
        log_line(std::string("signalfd: ") + std::strerror(errno));
        return EXIT_FAILURE;
    }

    std::filesystem::path socket_file(socket_path);
    std::filesystem::path socket_dir =
        socket_file.has_parent_path() ? socket_file.parent_path() : std::filesystem::path(".");
    // The socket's directory may also hold the pidfile (the system service puts it there).
    std::string pid_name;
    if (options.pidfile && std::filesystem::path(*options.pidfile).parent_path() == socket_dir)
        pid_name = std::filesystem::path(*options.pidfile).filename().string();
    auto in_socket_dir = [&](std::string_view name) {
        return name == socket_file.filename().string() ||
               (!pid_name.empty() && (name == pid_name || base::is_temporary_of(name, pid_name)));
    };
    if (!prepare_directory(socket_dir, "socket directory", in_socket_dir))
        return EXIT_FAILURE;
    auto listener = Listener::open(socket_path);
    if (!listener) {
        log_line(listener.error().text);
        return listener.error().already_running ? EXIT_ALREADY_RUNNING : EXIT_FAILURE;
    }

    auto state = open_state_directory(state_dir);
    if (!state) {
        log_line(state.error());
        return EXIT_FAILURE;
    }
    WipedEnvironment wiped;
    wiped.env.state_dir = state_dir;
    if (auto key = load_or_create_hardware_key(state->get(), state_dir, wiped.env.hardware_unique_key); !key) {
        log_line("hardware unique key: " + key.error());
        return EXIT_FAILURE;
    }
    TaRegistry tas;
    std::filesystem::path ta_dir =
        options.ta_dir ? std::filesystem::path(*options.ta_dir) : emu::ta_loader::default_ta_dir();
    if (auto registered = register_tas(tas, wiped.env, ta_dir); !registered) {
        log_line(registered.error());
        return EXIT_FAILURE;
    }

    PidFile pidfile;
    if (options.pidfile) {
        std::string pid = std::to_string(::getpid()) + "\n";
        auto written = emu::write_file_atomically(
            *options.pidfile, std::span(reinterpret_cast<const uint8_t*>(pid.data()), pid.size()),
            0644);
        if (!written) {
            log_line("cannot write the pidfile: " + written.error().text);
            return EXIT_FAILURE;
        }
        pidfile.path = *options.pidfile;
    }

    // A cap given on the command line stands; the default one is fitted to the descriptor
    // limit, so that the daemon tells a client it is busy before it runs out of descriptors.
    DaemonLimits limits = options.limits;
    size_t fitting = fit_connection_cap(limits.max_connections);
    if (fitting < limits.max_connections) {
        if (options.max_connections_given) {
            log_line("the descriptor limit leaves room for " + std::to_string(fitting) +
                     " connections, not " + std::to_string(limits.max_connections) +
                     "; clients beyond what it holds are told the secure world is busy");
        } else {
            log_line("serving at most " + std::to_string(fitting) +
                     " connections at once: the descriptor limit leaves no room for " +
                     std::to_string(limits.max_connections));
            limits.max_connections = fitting;
        }
    }
    report_listening(ready);
    report_listening(background_report);
    HostContext host{tas, plan, emu::wire::DEFAULT_MAX_PAYLOAD, limits};
    run_server(listener->fd(), stop.get(), host);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = parse_daemon_options(args);
    if (!options) {
        log_line(options.error());
        std::fputs("Try 'keystow-teed --help'.\n", stderr);
        return EXIT_USAGE;
    }
    if (options->help) {
        std::fputs(DAEMON_USAGE, stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : EXIT_FAILURE;
    }
    try {
        return run_daemon(*options);
    } catch (const std::exception& error) {
        log_line(std::string("fatal: ") + error.what());
        return EXIT_FAILURE;
    }
}

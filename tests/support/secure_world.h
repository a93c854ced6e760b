// A private emulated secure world for one test: its own keystow-teed, socket, state
// directory, fault plan and call trace.
#pragma once

#include "daemon.h"
#include "process.h"
#include "temp_dir.h"

#include <string>
#include <vector>

namespace testsupport {

// The constructor starts the daemon and returns once it accepts connections; the destructor
// stops it and removes everything it created. A daemon that does not come up is thrown as
// std::runtime_error, which fails the test that met it.
class SecureWorld {
public:
    struct Options {
        std::string plan = {};              // fault-plan text (empty: none)
        std::string state_dir = {};         // empty: a fresh temporary directory owned by this object
        std::vector<std::string> args = {}; // more options of the daemon
        std::vector<Limit> limits = {};
    };
    SecureWorld();
    explicit SecureWorld(Options options);
    ~SecureWorld() { stop(); }
    SecureWorld(const SecureWorld&) = delete;
    SecureWorld& operator=(const SecureWorld&) = delete;

    // Variables a client process needs: the socket path and the call-trace file.
    Env env() const;
    // The TEE Client API calls made by clients so far, one entry per call, in order;
    // each entry is the function name followed by its details (see the trace format).
    std::vector<std::string> trace() const;
    // Only the function names of trace(), e.g. {"TEEC_InitializeContext", "TEEC_OpenSession", ...}.
    std::vector<std::string> trace_calls() const;
    void clear_trace();
    const std::string& state_dir() const { return daemon_options_.state_dir; }
    const std::string& socket_path() const { return daemon_options_.socket; }
    void stop();    // kill -TERM and wait
    void restart(); // stop, then start again on the same state directory and socket
    int pid() const { return daemon_.reaped() ? -1 : daemon_.pid(); }

private:
    void start();

    TempDir dir_;
    DaemonOptions daemon_options_;
    std::string trace_path_;
    Process daemon_;
};

// Environment for a client when no secure world is reachable (socket path that does not exist).
Env no_secure_world_env();

} // namespace testsupport

// Test support: run a real program as a child process, and give each test a private emulated
// secure world (its own daemon, socket, state directory, fault plan and call trace).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using Env = std::vector<std::pair<std::string, std::string>>;

enum class StdoutMode {
    Capture,    // a pipe read to the end
    DevFull,    // /dev/full: every write fails with ENOSPC
    Closed,     // descriptor 1 closed before exec
    ClosedPipe, // a pipe whose read end is closed before exec (writes fail with EPIPE)
};

struct RunOptions {
    std::vector<std::string> args = {};    // argv[1..], raw bytes (need not be UTF-8)
    std::optional<std::string> argv0 = {}; // default: the program path
    Env env = {};                          // added to a minimal environment (PATH only)
    std::string cwd = {};                  // default: inherited
    StdoutMode stdout_mode = StdoutMode::Capture;
    bool close_stdin = false;
    bool close_stderr = false;
    std::optional<unsigned long> address_space_limit = {}; // RLIMIT_AS in bytes
    int timeout_seconds = 60; // the child is killed (SIGKILL) after this; a test then fails
};

struct RunResult {
    std::string out;
    std::string err;
    int exit_code = -1; // -1 when ended by a signal
    int signal = 0;     // the terminating signal, 0 after a normal exit
    bool timed_out = false;
};

// KEYSTOW_TEST_WRAPPER (a command, e.g. valgrind and its options) makes every run that does not
// set argv0 or an address-space limit run the program under it; the sanitizers' *_OPTIONS
// variables are passed on.
RunResult run(const std::string& program, const RunOptions& options = {});

// A private secure world. The constructor starts the daemon and returns once it accepts
// connections (no sleeps); the destructor stops it and removes everything it created.
class SecureWorld {
public:
    struct Options {
        std::string plan = {};      // fault-plan text (empty: none)
        std::string state_dir = {}; // empty: a fresh temporary directory owned by this object
    };
    SecureWorld();
    explicit SecureWorld(Options options);
    ~SecureWorld();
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
    const std::string& state_dir() const;
    void stop();    // kill -TERM and wait
    void restart(); // stop, then start again on the same state directory and socket
    int pid() const;

private:
    struct Impl;
    Impl* impl_;
};

// Environment for a client when no secure world is reachable (socket path that does not exist).
Env no_secure_world_env();

// A fresh temporary directory removed with its contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

} // namespace testsupport

// A program run to its end as a child process, its output captured.
#pragma once

#include "process.h"

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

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

// exit_code and signal of a raw wait status.
void set_status(RunResult& result, int status);

} // namespace testsupport

// The one way the tests start a child process: a program (fork and exec) or a function of the
// test itself (fork only), with the descriptors, limits, user and environment it asks for.
// A started child is a Process, killed and reaped when it goes.
#pragma once

#include "pipe.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using Env = std::vector<std::pair<std::string, std::string>>;

// What becomes of one of the child's standard descriptors: a descriptor of ours (which
// stays open and owned by the caller), or one of these.
inline constexpr int DEV_NULL = -1;  // /dev/null
inline constexpr int CLOSED = -2;    // closed before exec
inline constexpr int INHERITED = -3; // the test's own

struct Limit {
    int resource; // RLIMIT_*
    rlim_t value; // soft and hard
};

struct User {
    uid_t uid;
    gid_t gid; // the only group: supplementary groups are dropped
};

struct SpawnOptions {
    std::vector<std::string> args = {};    // argv[1..], raw bytes
    std::optional<std::string> argv0 = {}; // default: the program path
    // The whole environment, NAME=value; nullopt: the test's own.
    std::optional<std::vector<std::string>> environment = {};
    std::array<int, 3> stdio = {DEV_NULL, INHERITED, INHERITED};
    std::vector<int> pass_fds = {}; // more of our descriptors the child keeps
    std::vector<Limit> limits = {};
    std::optional<User> user = {};
    std::string cwd = {};           // default: inherited
    bool own_process_group = false; // so that the whole group can be killed
    bool traced = false;            // PTRACE_TRACEME: stopped at its exec
};

// The environment a program gets from the tests: PATH, the sanitizers' settings (so that a
// sanitizer build reports the same way in every process), then `extra`.
std::vector<std::string> minimal_environment(const Env& extra);

// A child that could not be started: the step that failed and its errno.
struct SpawnError {
    std::string step; // e.g. "exec", "setrlimit", "ptrace"
    int error = 0;
    std::string text() const;
};

class Process {
public:
    Process() = default;
    explicit Process(pid_t pid);
    ~Process(); // a child still running is killed (SIGKILL) and reaped
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;

    pid_t pid() const { return pid_; }
    bool reaped() const { return reaped_; }
    // Readable once the child has ended (-1 where pidfd_open is missing).
    int exit_descriptor() const { return pidfd_.get(); }
    void signal(int number) const;       // to the child
    void signal_group(int number) const; // to its process group and to it
    // The raw wait status once it ends; nullopt when it is still running after `timeout`.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    int wait();
    // A traced child: its next stop, or its end (it is then reaped); nullopt when waitpid fails.
    std::optional<int> next_event();
    // SIGTERM, then SIGKILL when it has not ended after `grace`; the wait status.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

private:
    pid_t pid_ = -1;
    base::UniqueFd pidfd_;
    bool reaped_ = true;
    int status_ = 0;
};

// Runs `program`. Under qemu-user a child now and then deadlocks inside the emulator between
// fork and exec (seen right after a thread of the parent ended); before its exec a child has
// done nothing a test can observe, so such a child is killed and the fork repeated.
// Throws std::runtime_error only when the system cannot fork at all.
std::expected<Process, SpawnError> spawn(const std::string& program, const SpawnOptions& options = {});

// Runs `body` in a forked copy of the test, which then exits with the value it returns.
std::expected<Process, SpawnError> fork_child(const std::function<int()>& body);

} // namespace testsupport

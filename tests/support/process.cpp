/*
 * Runs programs as child processes and hands each out as a Process, which kills and reaps its
 * child if dropped. spawn builds everything that needs memory before the fork, the child then
 * takes its steps in exec_in_child, and a close-on-exec pipe tells the parent whether exec
 * happened, a step failed or nothing was heard. Once a child is reaped, a Process sends no more
 * signals and its waits return the stored status, since the pid may belong to another process by
 * then. fork_child runs a function in the child without any exec.
 */
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

Pipe make_pipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    return Pipe{base::UniqueFd(ends[0]), base::UniqueFd(ends[1])};
}

namespace {

// The steps a child takes before exec, named for the report of the one that failed.
enum Step : int { DUP, SETRLIMIT, SET_USER, CHDIR, PTRACE, EXEC, STEP_COUNT };
// Indexed by Step, so the names must stay in the order of the enum.
constexpr const char* STEP_NAMES[STEP_COUNT] = {"dup2", "setrlimit", "set user", "chdir", "ptrace", "exec"};

// Crosses the pipe as raw bytes between two copies of the same program, and is small enough to
// arrive whole.
struct Report {
    int step;
    int error;
};

// NULL-terminated pointers into strings that outlive the exec.
std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// In the child between fork and exec only async-signal-safe calls from here on.
[[noreturn]] void fail_in_child(int report, Step step)
{
    // errno is copied before the write, which may change it.
    const Report r{step, errno};
    ssize_t ignored = ::write(report, &r, sizeof r);
    (void)ignored;
    ::_exit(127);
}

void reset_signals_in_child()
{
    for (int sig = 1; sig < NSIG; ++sig)
        ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Everything the child needs, prepared before the fork. Not movable: argv and envp point
// into the strings it holds.
struct Prepared {
    Prepared(const std::string& path, const SpawnOptions& options) : program(path), stdio(options.stdio)
    {
        argv_strings.push_back(options.argv0.value_or(program));
        argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
        argv = c_strings(argv_strings);
        // Without an environment envp stays empty and the child uses environ. An environment given
        // with no entries still yields the closing null pointer, so that child gets no variables
        // at all.
        if (options.environment) {
            env_strings = *options.environment;
            envp = c_strings(env_strings);
        }
        // Works on the copy in stdio. /dev/null is opened at most once, for reading and writing,
        // so one descriptor serves all three streams.
        for (int& fd : stdio) {
            if (fd != DEV_NULL)
                continue;
            if (!dev_null) {
                dev_null.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
                if (!dev_null)
                    throw std::runtime_error(std::string("open /dev/null: ") + std::strerror(errno));
            }
            fd = dev_null.get();
        }
    }
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;

    std::string program;
    std::vector<std::string> argv_strings;
    std::vector<std::string> env_strings;
    std::vector<char*> argv;
    std::vector<char*> envp; // empty: the test's own environment
    std::array<int, 3> stdio;
    base::UniqueFd dev_null;
};

// The order matters: limits are set while the process may still have the privilege to raise them,
// groups change before the user id because that right goes with it, and chdir runs with the new
// user's permissions.
[[noreturn]] void exec_in_child(const Prepared& p, const SpawnOptions& options, int report)
{
    reset_signals_in_child();
    if (options.own_process_group)
        ::setpgid(0, 0);
    for (int target = 0; target < 3; ++target) {
        const int source = p.stdio[static_cast<size_t>(target)];
        // A negative source other than CLOSED leaves the test's own stream in place.
        if (source == CLOSED)
            ::close(target);
        else if (source >= 0 && ::dup2(source, target) < 0) // dup2 clears close-on-exec
            fail_in_child(report, DUP);
    }
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    // Must follow close_range, which marks these descriptors close-on-exec along with the rest.
    for (int fd : options.pass_fds)
        ::fcntl(fd, F_SETFD, 0);
    for (const Limit& limit : options.limits) {
        const rlimit value{limit.value, limit.value};
        if (::setrlimit(limit.resource, &value) != 0)
            fail_in_child(report, SETRLIMIT);
    }
    if (options.user && (::setgroups(0, nullptr) != 0 ||
                         ::setresgid(options.user->gid, options.user->gid, options.user->gid) != 0 ||
                         ::setresuid(options.user->uid, options.user->uid, options.user->uid) != 0))
        fail_in_child(report, SET_USER);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0)
        fail_in_child(report, CHDIR);
    // A traced child stops with SIGTRAP when its exec succeeds, and next_event reports that stop.
    if (options.traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        fail_in_child(report, PTRACE);
    ::execve(p.program.c_str(), p.argv.data(), p.envp.empty() ? environ : p.envp.data());
    fail_in_child(report, EXEC);
}

// What the report pipe said: nothing (exec happened), a failed step, or silence.
enum class Heard { Exec, Failure, Silence };

Heard listen(int report, Report& failure, int milliseconds)
{
    pollfd waiting{report, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&waiting, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    // The child has neither reached exec nor reported a failure, so the write end is still open.
    if (ready == 0)
        return Heard::Silence;
    ssize_t got;
    do {
        got = ::read(report, &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    // Exec closes the pipe and the read gives 0 bytes; a complete Report means a step failed.
    return got == static_cast<ssize_t>(sizeof failure) ? Heard::Failure : Heard::Exec;
}

} // namespace

// Names in extra win over the defaults: with PATH=/x in it, the result has that PATH and not the
// test's own.
std::vector<std::string> minimal_environment(const Env& extra)
{
    std::vector<std::string> env;
    bool path_given = false;
    for (const auto& [name, value] : extra)
        path_given = path_given || name == "PATH";
    if (!path_given) {
        const char* path = std::getenv("PATH");
        env.push_back(std::string("PATH=") + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin"));
    }
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        bool given = false;
        for (const auto& entry : extra)
            given = given || entry.first == name;
        if (value && !given)
            env.push_back(std::string(name) + "=" + value);
    }
    for (const auto& [name, value] : extra)
        env.push_back(name + "=" + value);
    return env;
}

// A failed chdir to a missing directory reads "chdir: No such file or directory".
std::string SpawnError::text() const
{
    return step + ": " + std::strerror(error);
}

// pidfd_ stays empty where the call is not supported, and wait_for then looks with waitpid
// instead.
Process::Process(pid_t pid)
    : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), reaped_(false)
{
}

Process::~Process()
{
    // Blocks until the killed child is reaped, so no zombie outlives its owner.
    if (!reaped_) {
        signal(SIGKILL);
        wait();
    }
}

// The source is left marked as reaped, so its destructor neither signals nor waits.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)),
      reaped_(std::exchange(other.reaped_, true)), status_(other.status_)
{
}

Process& Process::operator=(Process&& other) noexcept
{
    if (this != &other) {
        // Takes over the old child, which is killed and reaped when this block ends.
        Process gone(std::move(*this));
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        reaped_ = std::exchange(other.reaped_, true);
        status_ = other.status_;
    }
    return *this;
}

void Process::signal(int number) const
{
    if (!reaped_)
        ::kill(pid_, number);
}

void Process::signal_group(int number) const
{
    // The second kill reaches a child that has no group of its own, for which the first finds no
    // target.
    if (!reaped_) {
        ::kill(-pid_, number);
        ::kill(pid_, number);
    }
}

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout)
{
    if (reaped_)
        return status_;
    if (pidfd_) {
        pollfd waiting{pidfd_.get(), POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        // On a timeout the child stays unreaped and can be waited for again; otherwise it has
        // ended and wait returns at once.
        if (ready == 0)
            return std::nullopt;
    } else {
        // No pidfd_open (an old kernel, or qemu-user): look now and then.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The look comes before the deadline check, so even a timeout of 0 finds a child that
            // has already ended.
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                status_ = status;
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return wait();
}

int Process::wait()
{
    if (reaped_)
        return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = status;
    pidfd_.reset();
    return status_;
}

// Steps through a traced child: each stop is returned as a raw wait status, and only an exit or a
// fatal signal marks the child as reaped. A failed waitpid gives nullopt.
std::optional<int> Process::next_event()
{
    if (reaped_)
        return status_;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done != pid_)
        return std::nullopt;
    if (!WIFSTOPPED(status)) {
        reaped_ = true;
        status_ = status;
        pidfd_.reset();
    }
    return status;
}

int Process::stop(std::chrono::milliseconds grace)
{
    signal(SIGTERM);
    // Returns the raw wait status, so the caller can tell an end by SIGTERM from one by SIGKILL.
    if (auto status = wait_for(grace))
        return *status;
    signal(SIGKILL);
    return wait();
}

std::expected<Process, SpawnError> spawn(const std::string& program, const SpawnOptions& options)
{
    constexpr int EXEC_WAIT_MILLISECONDS = 10000;
    constexpr int ATTEMPTS = 3;
    // Built once and shared by all attempts; the child only reads it, as allocating after the fork
    // could deadlock.
    const Prepared prepared(program, options);
    for (int attempt = 1;; ++attempt) {
        Pipe report = make_pipe();
        const pid_t pid = ::fork();
        if (pid < 0)
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid == 0)
            exec_in_child(prepared, options, report.write.get());
        // Owned from here on, so an exception further down still kills and reaps the child.
        Process child(pid);
        // Otherwise a successful exec would not show as end of file and would pass for silence.
        report.write.reset();

        Report failure{};
        switch (listen(report.read.get(), failure, EXEC_WAIT_MILLISECONDS)) {
        case Heard::Exec:
            return child;
        case Heard::Failure:
            // The child leaves right after its report, so this wait is short. A missing program
            // gives step "exec" with ENOENT.
            child.wait();
            return std::unexpected(SpawnError{STEP_NAMES[failure.step], failure.error});
        case Heard::Silence:
            break;
        }
        child.signal(SIGKILL);
        child.wait();
        if (attempt == ATTEMPTS)
            throw std::runtime_error("fork: the child did not reach exec within 10 s, " +
                                     std::to_string(ATTEMPTS) + " times");
        std::fprintf(stderr, "testsupport: a child stuck between fork and exec for 10 s was killed; "
                             "forking again\n");
    }
}

std::expected<Process, SpawnError> fork_child(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return std::unexpected(SpawnError{"fork", errno});
    if (pid == 0) {
        // Stays 126 if body throws. _exit skips exit handlers and the stdio buffers copied from
        // the test, which would otherwise be written twice.
        int status = 126;
        try {
            status = body();
        } catch (...) {
        }
        ::_exit(status);
    }
    return Process(pid);
}

} // namespace testsupport

// Test support. Failures of the support itself (no daemon to run, a daemon that does not come
// up, a temporary directory that cannot be made) are thrown as std::runtime_error, which
// GoogleTest reports as a failure of the test that met them; a child that runs out of time
// is killed and marks the running test failed.
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef TESTSUPPORT_TEED_PATH
#define TESTSUPPORT_TEED_PATH ""
#endif

namespace testsupport {
namespace {

// Owns one descriptor, with -1 for none. Moving empties the source, so a descriptor has one owner
// and is closed once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Reads errno, so it belongs right after the system call that failed.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

struct Pipe {
    Fd read;
    Fd write;
};

Pipe make_pipe()
{
    int ends[2];
    // Close-on-exec keeps stray copies of the ends out of other programs; a write end held there
    // would delay end of file here.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        fail("pipe");
    return Pipe{Fd(ends[0]), Fd(ends[1])};
}

// NULL-terminated pointers into strings that outlive the exec.
std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    // The pointers refer to the strings' own buffers, so the vector must not grow or change
    // afterwards. Two strings give three entries, the last one null.
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// In the child between fork and exec: only async-signal-safe calls. Reports errno through
// `report` and exits 127 on failure.
[[noreturn]] void child_exit_with_errno(int report)
{
    // Saved first because the write may change errno. An int is far below PIPE_BUF, so the parent
    // reads it whole or not at all.
    int error = errno;
    ssize_t ignored = ::write(report, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

void reset_signals_in_child()
{
    // Ignored signals stay ignored across exec, so a test that ignores SIGPIPE would otherwise
    // pass that on. SIGKILL and SIGSTOP refuse the change, which does no harm.
    for (int sig = 1; sig < NSIG; ++sig)
        ::signal(sig, SIG_DFL);
    // The mask of blocked signals is inherited across exec too.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Gives -1 where the call is not supported; run then goes by the end of the output pipes, and
// wait_for_exit goes straight to waitpid.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

struct Spawned {
    pid_t pid = -1;
    int exec_errno = 0; // non-zero: the child could not exec and has exited with 127
};

// fork, then `in_child(report)` in the child: async-signal-safe calls only, ending in exec
// or child_exit_with_errno(report). The parent learns from the close-on-exec report pipe
// that exec happened. Under qemu-user a child now and then deadlocks inside the emulator
// between fork and exec (seen right after a thread of the parent ended); before exec a child
// has done nothing a test can observe, so such a child is killed and the fork repeated.
template <typename InChild> Spawned spawn(InChild&& in_child)
{
    constexpr int kExecWaitMilliseconds = 10000;
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        Pipe report = make_pipe();
        pid_t pid = ::fork();
        if (pid < 0)
            fail("fork");
        if (pid == 0) {
            in_child(report.write.get());
            ::_exit(127);
        }
        // The child must hold the last write end, since exec is recognised by the end of file that
        // closing it causes.
        report.write.reset();

        pollfd waiting{report.read.get(), POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&waiting, 1, kExecWaitMilliseconds);
        } while (ready < 0 && errno == EINTR);
        if (ready > 0) {
            Spawned spawned{pid, 0};
            ssize_t got;
            do {
                got = ::read(report.read.get(), &spawned.exec_errno, sizeof spawned.exec_errno);
            } while (got < 0 && errno == EINTR);
            // End of file reads 0 bytes and means exec happened, so the errno is 0. A missing
            // program instead delivers a whole int holding ENOENT.
            if (got != static_cast<ssize_t>(sizeof spawned.exec_errno))
                spawned.exec_errno = 0;
            return spawned;
        }
        ::kill(pid, SIGKILL);
        // The killed child is reaped here, so a retry leaves no zombie behind.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // The third silent child ends the loop with an exception, after about 30 s in all.
        if (attempt == kAttempts)
            throw std::runtime_error("fork: the child did not reach exec within 10 s, " +
                                     std::to_string(kAttempts) + " times");
        std::fprintf(stderr, "testsupport: a child stuck between fork and exec for 10 s was killed; "
                             "forking again\n");
    }
}

// Waits for `pid` to end, at most `timeout`; true when it has ended (and was reaped).
bool wait_for_exit(pid_t pid, int pidfd, std::chrono::milliseconds timeout, int& status)
{
    // A pidfd becomes readable when its process ends. With -1 the poll is skipped, the timeout
    // plays no part and waitpid blocks until the child ends.
    if (pidfd >= 0) {
        pollfd waiting{pidfd, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        // The child is still running and unreaped, and status is untouched, so the caller can kill
        // it and wait again.
        if (ready == 0)
            return false;
    }
    pid_t done;
    do {
        done = ::waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    return true;
}

// Reads until nothing is left for now. The descriptor has to be non-blocking, or the last read
// would wait for more output instead of returning EAGAIN.
void append_available(int fd, std::string& out, bool& open)
{
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            out.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // End of file or a real error closes the stream for the caller; EAGAIN leaves it open for
        // a later round.
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            open = false;
        return;
    }
}

// An unset PATH and an empty one both get the fixed list.
std::string minimal_path()
{
    const char* path = std::getenv("PATH");
    return path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
}

// KEYSTOW_TEST_WRAPPER, words separated by spaces, the first an absolute path: a command every
// program runs under (scripts/ci-sanitize.sh runs the black-box tests under valgrind). Not
// for a run that sets argv[0] or limits the address space, which the wrapper would change.
std::vector<std::string> wrapper_for(const RunOptions& options)
{
    std::vector<std::string> words;
    const char* wrapper = std::getenv("KEYSTOW_TEST_WRAPPER");
    if (!wrapper || !*wrapper || options.argv0 || options.address_space_limit)
        return words;
    std::istringstream in(wrapper);
    // Splitting is on white space alone, with no quoting, so a single word of the wrapper cannot
    // contain a space.
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// The sanitizers' settings reach the programs, so that a sanitizer build reports the same way
// in every process; the programs themselves read no environment.
constexpr const char* SANITIZER_VARIABLES[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};

} // namespace

// Runs a program to its end and collects its output and status. Whatever needs memory is built
// before the fork; afterwards one poll loop watches both outputs and the child's end together, so
// a child that fills one pipe is not stuck while the parent reads the other.
RunResult run(const std::string& program, const RunOptions& options)
{
    std::vector<std::string> argv_strings = wrapper_for(options);
    // Under a wrapper the file executed is its first word and the program becomes an argument:
    // "/usr/bin/valgrind -q" with program /bin/p and argument a gives the argv /usr/bin/valgrind
    // -q /bin/p a.
    const std::string executable = argv_strings.empty() ? program : argv_strings.front();
    argv_strings.push_back(options.argv0.value_or(program));
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_strings;
    bool path_given = false;
    // Defaults are added only for names the caller did not give, so no name appears twice because
    // of them.
    for (const auto& [name, value] : options.env)
        path_given = path_given || name == "PATH";
    if (!path_given)
        env_strings.push_back("PATH=" + minimal_path());
    for (const char* name : SANITIZER_VARIABLES) {
        const char* value = std::getenv(name);
        bool given = false;
        for (const auto& entry : options.env)
            given = given || entry.first == name;
        if (value && !given)
            env_strings.push_back(std::string(name) + "=" + value);
    }
    for (const auto& [name, value] : options.env)
        env_strings.push_back(name + "=" + value);
    // Taken only now that both vectors are complete; a later push_back could move the strings and
    // leave the pointers dangling.
    std::vector<char*> argv = c_strings(argv_strings);
    std::vector<char*> envp = c_strings(env_strings);

    // Stays empty unless stdout is captured, and an empty read end later means there is no output
    // to wait for.
    Pipe out;
    Fd child_stdout;
    switch (options.stdout_mode) {
    case StdoutMode::Capture:
        out = make_pipe();
        child_stdout = std::move(out.write);
        break;
    case StdoutMode::DevFull:
        // Each write to /dev/full fails with ENOSPC, which lets a test see how a program handles a
        // full disk.
        child_stdout.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        if (child_stdout.get() < 0)
            fail("open /dev/full");
        break;
    case StdoutMode::ClosedPipe: {
        // With no reader left, a write by the child raises SIGPIPE, or fails with EPIPE if the
        // program ignores that signal.
        Pipe orphan = make_pipe();
        child_stdout = std::move(orphan.write); // the read end closes here
        break;
    }
    // The empty child_stdout makes the child close descriptor 1.
    case StdoutMode::Closed:
        break;
    }
    Pipe err;
    if (!options.close_stderr)
        err = make_pipe();
    Fd null_input;
    if (!options.close_stdin) {
        null_input.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (null_input.get() < 0)
            fail("open /dev/null");
    }
    // The lambda runs in the forked child, so it uses only values made before the fork and
    // allocates nothing. The child leads its own process group, which lets the timeout below reach
    // its descendants.
    const Spawned spawned = spawn([&](int report) {
        reset_signals_in_child();
        ::setpgid(0, 0);
        // dup2 clears close-on-exec on the copies it makes.
        if (options.close_stdin)
            ::close(STDIN_FILENO);
        else if (::dup2(null_input.get(), STDIN_FILENO) < 0)
            child_exit_with_errno(report);
        if (child_stdout.get() >= 0) {
            if (::dup2(child_stdout.get(), STDOUT_FILENO) < 0)
                child_exit_with_errno(report);
        } else {
            ::close(STDOUT_FILENO);
        }
        if (options.close_stderr)
            ::close(STDERR_FILENO);
        else if (::dup2(err.write.get(), STDERR_FILENO) < 0)
            child_exit_with_errno(report);
        ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
        // Set in the child so that the test process keeps its own limit. Soft and hard limit are
        // equal, so an unprivileged program cannot raise it again.
        if (options.address_space_limit) {
            rlimit limit{*options.address_space_limit, *options.address_space_limit};
            if (::setrlimit(RLIMIT_AS, &limit) != 0)
                child_exit_with_errno(report);
        }
        // The directory changes before execve, so a relative program path is looked up from the
        // new directory.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0)
            child_exit_with_errno(report);
        ::execve(executable.c_str(), argv.data(), envp.data());
        child_exit_with_errno(report);
    });
    const pid_t pid = spawned.pid;

    // The child is not reaped yet, so its pid cannot have passed to another process.
    Fd pidfd(open_pidfd(pid));
    // The parent's copies have to go, or the output pipes would not reach end of file while the
    // parent itself holds a write end.
    child_stdout.reset();
    err.write.reset();
    null_input.reset();

    RunResult result;
    const int exec_errno = spawned.exec_errno;
    const bool exec_failed = exec_errno != 0;

    // The time starts once exec is settled, so waiting for a stuck fork does not count against the
    // program.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    bool out_open = out.read.get() >= 0;
    bool err_open = err.read.get() >= 0;
    for (int fd : {out.read.get(), err.read.get()})
        if (fd >= 0)
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // After a failed exec there is nothing to watch; the loop is skipped and the child is just
    // reaped.
    bool exited = exec_failed;
    // With a pidfd the loop goes on until the child ends, even if it closed both outputs early.
    // Without one, the end of both outputs has to stand in for that.
    while (!exited && (out_open || err_open || pidfd.get() >= 0)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast rounds toward zero, so 0.4 ms left counts as none. The negative pid reaches the
        // whole group, and the second kill covers a child that leads no group.
        if (left.count() <= 0) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            result.timed_out = true;
            ADD_FAILURE() << program << " ran longer than " << options.timeout_seconds
                          << " s and was killed";
            break;
        }
        // poll skips entries whose descriptor is -1, so a finished stream does not wake the loop
        // again and again with its hangup.
        pollfd waiting[3] = {{out_open ? out.read.get() : -1, POLLIN, 0},
                             {err_open ? err.read.get() : -1, POLLIN, 0},
                             {pidfd.get(), POLLIN, 0}};
        int ready = ::poll(waiting, 3, static_cast<int>(left.count()));
        // After an interruption revents are still the zeros set above, so the round does nothing
        // and the time left is worked out afresh.
        if (ready < 0 && errno != EINTR)
            fail("poll");
        // Any event leads to a read, as a hangup may come without POLLIN and only the read then
        // finds the end of file.
        if (waiting[0].revents)
            append_available(out.read.get(), result.out, out_open);
        if (waiting[1].revents)
            append_available(err.read.get(), result.err, err_open);
        if (waiting[2].revents)
            exited = true;
        if (pidfd.get() < 0 && !out_open && !err_open)
            exited = true;
    }
    // Whatever the child wrote before it ended is in the pipes now; descendants that keep
    // them open are not waited for.
    if (out_open)
        append_available(out.read.get(), result.out, out_open);
    if (err_open)
        append_available(err.read.get(), result.err, err_open);

    int status = 0;
    // Reaps the child; with no pidfd this blocks until it has ended. After a timeout the status
    // shows the SIGKILL.
    wait_for_exit(pid, -1, std::chrono::milliseconds(0), status);
    // A program that could not be started looks as it would from a shell: code 127 and a message
    // among the error output.
    if (exec_failed) {
        result.exit_code = 127;
        result.err += "exec " + program + ": " + std::strerror(exec_errno) + "\n";
        return result;
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // The code -1 lies outside the 0 to 255 of a normal exit, so an abort gives signal SIGABRT
        // and code -1.
        result.signal = WTERMSIG(status);
        result.exit_code = -1;
    }
    return result;
}

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X in place, so the pattern holds the real directory name
    // afterwards.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/keystow-test-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        fail("mkdtemp " + pattern);
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error_code form reports failures without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened gives an empty string, which trace relies on while no trace has
// been written.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check also catches errors from the final flush.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Names a socket under a directory not expected to exist, so a program given this variable finds
// no daemon there.
Env no_secure_world_env()
{
    return {{"KEYSTOW_TEE_SOCKET", "/nonexistent/keystow-tee-absent/socket"}};
}

// dir comes first because the paths below are initialised from it in order of declaration. A pid
// of -1 means no daemon is running.
struct SecureWorld::Impl {
    TempDir dir;
    std::string socket_path = dir.file("s/socket");
    std::string state_dir;
    std::string plan_path;
    std::string trace_path = dir.file("trace");
    pid_t pid = -1;
    Fd pidfd;

    // Returns once the daemon has written its readiness byte; otherwise reaps it, puts pid back to
    // -1 and throws.
    void start()
    {
        std::string teed = TESTSUPPORT_TEED_PATH;
        if (teed.empty())
            throw std::runtime_error(
                "SecureWorld: no keystow-teed to run; build with KEYSTOW_TEEC=emulator, or "
                "configure with -DKEYSTOW_TEED=/path/to/keystow-teed");
        Pipe ready = make_pipe();
        std::vector<std::string> args{teed, "--socket", socket_path, "--state-dir", state_dir};
        if (!plan_path.empty()) {
            args.push_back("--plan");
            args.push_back(plan_path);
        }
        args.push_back("--ready-fd");
        args.push_back(std::to_string(ready.write.get()));
        std::vector<char*> argv = c_strings(args);

        // In the child, descriptors from 3 up are marked close-on-exec and the readiness end is
        // then unmarked. It keeps its number across exec, so the number in --ready-fd stays right.
        const Spawned spawned = spawn([&](int report) {
            reset_signals_in_child();
            int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0)
                ::dup2(null, STDIN_FILENO);
            ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
            ::fcntl(ready.write.get(), F_SETFD, 0);
            ::execv(teed.c_str(), argv.data());
            child_exit_with_errno(report);
        });
        const pid_t child = spawned.pid;
        pid = child;
        pidfd.reset(open_pidfd(child));
        // Without this, a daemon that dies early would not cause end of file and the poll would
        // last the full 30 s.
        ready.write.reset();

        pollfd waiting{ready.read.get(), POLLIN, 0};
        int polled;
        do {
            polled = ::poll(&waiting, 1, 30000);
        } while (polled < 0 && errno == EINTR);
        char byte = 0;
        if (polled > 0 && ::read(ready.read.get(), &byte, 1) == 1)
            return;
        int status = 0;
        // Only a silent daemon is killed, so one that ended by itself keeps its own status for the
        // message.
        if (polled == 0)
            ::kill(child, SIGKILL);
        wait_for_exit(child, -1, std::chrono::milliseconds(0), status);
        // After a failed restart the object lives on, and its destructor must not signal a pid
        // that was already reaped.
        pid = -1;
        pidfd.reset();
        std::string how = polled == 0 ? "did not listen within 30 s"
                          : WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                              : "was killed by signal " + std::to_string(WTERMSIG(status));
        throw std::runtime_error("SecureWorld: " + teed + " " + how +
                                 " before listening (its messages are on stderr above)");
    }

    void stop()
    {
        // Makes a second stop do nothing. It also keeps -1 away from kill, where it would mean
        // every process the user may signal.
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        int status = 0;
        // SIGTERM gets 10 s to work when there is a pidfd to poll; then SIGKILL ends the daemon
        // and it is reaped without a limit.
        if (!wait_for_exit(pid, pidfd.get(), std::chrono::seconds(10), status)) {
            ::kill(pid, SIGKILL);
            wait_for_exit(pid, -1, std::chrono::milliseconds(0), status);
        }
        pid = -1;
        pidfd.reset();
    }
};

SecureWorld::SecureWorld() : SecureWorld(Options{}) {}

SecureWorld::SecureWorld(Options options) : impl_(new Impl)
{
    // A constructor that throws gets no destructor call, so the Impl and its temporary directory
    // have to be released here.
    try {
        // A directory given by the caller outlives this object; the default one is removed with
        // the temporary directory.
        impl_->state_dir = options.state_dir.empty() ? impl_->dir.file("state") : options.state_dir;
        if (!options.plan.empty()) {
            impl_->plan_path = impl_->dir.file("plan");
            // The option holds the plan's text, while the daemon is given the path of a file.
            write_file(impl_->plan_path, options.plan);
        }
        impl_->start();
    } catch (...) {
        delete impl_;
        throw;
    }
}

SecureWorld::~SecureWorld()
{
    // The daemon stops before the delete removes the directory with its socket and state.
    impl_->stop();
    delete impl_;
}

// The trace path reaches programs only through this environment; the daemon's own command line
// does not carry it.
Env SecureWorld::env() const
{
    return {{"KEYSTOW_TEE_SOCKET", impl_->socket_path}, {"KEYSTOW_TEE_TRACE", impl_->trace_path}};
}

std::vector<std::string> SecureWorld::trace() const
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(impl_->trace_path));
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

std::vector<std::string> SecureWorld::trace_calls() const
{
    std::vector<std::string> calls;
    for (const std::string& line : trace())
        calls.push_back(line.substr(0, line.find(' ')));
    return calls;
}

// Empties the file in place. If there is none yet the call fails, and the trace is empty just the
// same.
void SecureWorld::clear_trace() { ::truncate(impl_->trace_path.c_str(), 0); }

const std::string& SecureWorld::state_dir() const { return impl_->state_dir; }

void SecureWorld::stop() { impl_->stop(); }

void SecureWorld::restart()
{
    // Socket, state directory, plan and trace stay the same, so environments handed out before
    // remain valid.
    impl_->stop();
    impl_->start();
}

int SecureWorld::pid() const { return impl_->pid; }

} // namespace testsupport

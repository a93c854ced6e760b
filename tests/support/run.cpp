// run() in four steps: plan the child (command line, environment, descriptors), start it,
// collect its output until it ends or its time is up, and turn its end into a RunResult.
#include "run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace {

// KEYSTOW_TEST_WRAPPER, words separated by spaces, the first an absolute path: a command every
// program runs under (.ci/stages/sanitize.sh runs the black-box tests under valgrind). Not
// for a run that sets argv[0] or limits the address space, which the wrapper would change.
std::vector<std::string> wrapper_for(const RunOptions& options)
{
    std::vector<std::string> words;
    const char* wrapper = std::getenv("KEYSTOW_TEST_WRAPPER");
    if (!wrapper || !*wrapper || options.argv0 || options.address_space_limit)
        return words;
    std::istringstream in(wrapper);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// A program under a wrapper (valgrind) runs tens of times slower: its time limit, a guard
// against hangs, grows with it, so that a loaded machine does not turn slowness into a hang.
constexpr int WRAPPED_TIME_FACTOR = 10;

int time_allowed(const RunOptions& options)
{
    return wrapper_for(options).empty() ? options.timeout_seconds
                                        : options.timeout_seconds * WRAPPED_TIME_FACTOR;
}

// The child's descriptors and our ends of its output pipes.
struct Plan {
    std::string executable;
    SpawnOptions spawn;
    base::UniqueFd out;       // read end, or none
    base::UniqueFd err;       // read end, or none
    base::UniqueFd child_out; // what becomes the child's stdout (closed here once it has started)
    base::UniqueFd child_err;
};

Plan plan(const std::string& program, const RunOptions& options)
{
    Plan p;
    std::vector<std::string> wrapper = wrapper_for(options);
    p.executable = wrapper.empty() ? program : wrapper.front();
    if (!wrapper.empty()) {
        p.spawn.args.assign(wrapper.begin() + 1, wrapper.end());
        p.spawn.args.push_back(program);
    } else {
        p.spawn.argv0 = options.argv0;
    }
    p.spawn.args.insert(p.spawn.args.end(), options.args.begin(), options.args.end());
    p.spawn.environment = minimal_environment(options.env);
    p.spawn.cwd = options.cwd;
    p.spawn.own_process_group = true; // a timeout kills what the child started too
    if (options.address_space_limit)
        p.spawn.limits.push_back({RLIMIT_AS, *options.address_space_limit});

    switch (options.stdout_mode) {
    case StdoutMode::Capture: {
        Pipe out = make_pipe();
        p.out = std::move(out.read);
        p.child_out = std::move(out.write);
        break;
    }
    case StdoutMode::DevFull:
        p.child_out.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        if (!p.child_out)
            throw std::runtime_error(std::string("open /dev/full: ") + std::strerror(errno));
        break;
    case StdoutMode::ClosedPipe:
        p.child_out = std::move(make_pipe().write); // the read end closes here
        break;
    case StdoutMode::Closed:
        break;
    }
    if (!options.close_stderr) {
        Pipe err = make_pipe();
        p.err = std::move(err.read);
        p.child_err = std::move(err.write);
    }
    p.spawn.stdio = {options.close_stdin ? CLOSED : DEV_NULL, p.child_out ? p.child_out.get() : CLOSED,
                     p.child_err ? p.child_err.get() : CLOSED};
    return p;
}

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
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            open = false;
        return;
    }
}

// Reads both pipes until the child has ended (or, without a pidfd, until both close), or
// kills its process group when its time is up. Descendants that keep the pipes open are not
// waited for: what the child wrote before it ended is read all the same.
void collect(Plan& p, Process& child, const std::string& program, const RunOptions& options,
             RunResult& result)
{
    const int seconds = time_allowed(options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool out_open = static_cast<bool>(p.out);
    bool err_open = static_cast<bool>(p.err);
    for (const base::UniqueFd* fd : {&p.out, &p.err})
        if (*fd)
            ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);
    const int exit_fd = child.exit_descriptor();
    bool exited = false;
    while (!exited && (out_open || err_open || exit_fd >= 0)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            child.signal_group(SIGKILL);
            result.timed_out = true;
            ADD_FAILURE() << program << " ran longer than " << seconds << " s and was killed";
            break;
        }
        pollfd waiting[3] = {{out_open ? p.out.get() : -1, POLLIN, 0},
                             {err_open ? p.err.get() : -1, POLLIN, 0},
                             {exit_fd, POLLIN, 0}};
        int ready = ::poll(waiting, 3, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (waiting[0].revents)
            append_available(p.out.get(), result.out, out_open);
        if (waiting[1].revents)
            append_available(p.err.get(), result.err, err_open);
        if (waiting[2].revents)
            exited = true;
        if (exit_fd < 0 && !out_open && !err_open)
            exited = true;
    }
    if (out_open)
        append_available(p.out.get(), result.out, out_open);
    if (err_open)
        append_available(p.err.get(), result.err, err_open);
}

} // namespace

void set_status(RunResult& result, int status)
{
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.exit_code = -1;
    }
}

RunResult run(const std::string& program, const RunOptions& options)
{
    Plan p = plan(program, options);
    auto child = spawn(p.executable, p.spawn);
    p.child_out.reset();
    p.child_err.reset();
    RunResult result;
    if (!child) {
        result.exit_code = 127;
        result.err = child.error().step + " " + program + ": " + std::strerror(child.error().error) + "\n";
        return result;
    }
    collect(p, *child, program, options, result);
    set_status(result, child->wait());
    return result;
}

} // namespace testsupport

#include "background.h"

#include <base/os_error.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace emu::daemon {
namespace {

// The starter's other descriptors (a pipe it reads, a make jobserver's) are not the daemon's:
// left open, they would keep whoever waits on them waiting for as long as the daemon runs.
void close_inherited_descriptors(int keep_a, int keep_b)
{
    int first = STDERR_FILENO + 1;
    for (int keep : {std::min(keep_a, keep_b), std::max(keep_a, keep_b)}) {
        if (keep < first)
            continue;
        if (keep > first)
            ::close_range(static_cast<unsigned>(first), static_cast<unsigned>(keep - 1), 0);
        first = keep + 1;
    }
    ::close_range(static_cast<unsigned>(first), ~0U, 0);
}

} // namespace

std::expected<base::UniqueFd, std::string> detach_into_background(int keep)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::unexpected(std::string("pipe: ") + base::os_error_description(errno));
    base::UniqueFd read_end(ends[0]);
    base::UniqueFd write_end(ends[1]);
    pid_t child = ::fork();
    if (child < 0)
        return std::unexpected(std::string("fork: ") + base::os_error_description(errno));
    if (child == 0) {
        read_end.reset();
        ::setsid();
        close_inherited_descriptors(write_end.get(), keep);
        // Standard output goes too: a caller reading it (`$(keystow-teed --background)`)
        // would otherwise wait for the daemon to exit.
        base::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (null) {
            ::dup2(null.get(), STDIN_FILENO);
            ::dup2(null.get(), STDOUT_FILENO);
        }
        return write_end;
    }
    write_end.reset();
    char byte = 0;
    ssize_t got;
    do {
        got = ::read(read_end.get(), &byte, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1)
        std::_Exit(0);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        std::_Exit(WEXITSTATUS(status));
    std::_Exit(1);
}

void report_listening(base::UniqueFd& fd)
{
    if (!fd)
        return;
    char byte = 1;
    ssize_t written;
    do {
        written = ::write(fd.get(), &byte, 1);
    } while (written < 0 && errno == EINTR);
    fd.reset();
}

} // namespace emu::daemon

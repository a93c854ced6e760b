#include "background_log.h"

#include <base/os_error.h>
#include <base/unique_fd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace emu::daemon {

bool stderr_is_journal()
{
    const char* stream = ::secure_getenv("JOURNAL_STREAM");
    uintmax_t device = 0;
    uintmax_t inode = 0;
    struct stat st {};
    return stream && std::sscanf(stream, "%ju:%ju", &device, &inode) == 2 &&
           ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

std::expected<void, std::string> log_to_state_directory(int state_fd)
{
    // The state directory was checked before: whatever lies under these names is the
    // daemon's user's, a regular file no one else may write.
    struct stat st {};
    if (::fstatat(state_fd, LOG_FILE_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size > LOG_KEPT_BYTES &&
        ::renameat(state_fd, LOG_FILE_NAME, state_fd, OLD_LOG_FILE_NAME) != 0)
        return std::unexpected(std::string("cannot set the log aside as ") + OLD_LOG_FILE_NAME + ": " +
                               base::os_error_description(errno));
    base::UniqueFd log(
        ::openat(state_fd, LOG_FILE_NAME, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!log)
        return std::unexpected(std::string("cannot open the log ") + LOG_FILE_NAME + ": " +
                               base::os_error_description(errno));
    if (::dup2(log.get(), STDERR_FILENO) < 0)
        return std::unexpected(std::string("cannot log to ") + LOG_FILE_NAME + ": " +
                               base::os_error_description(errno));
    return {};
}

} // namespace emu::daemon

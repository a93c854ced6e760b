#include <base/replace_file.h>

#include <base/temporary_files.h>
#include <base/try.h>
#include <base/unique_fd.h>
#include <base/write_all.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace base {
namespace {

std::string directory_of(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string file_name_of(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Temporary {
    UniqueFd file;
    std::string name;
};

// True when `name` in the directory is still the file open as `fd`: another run's sweep may
// have taken it for abandoned and removed it between its creation and its lock.
bool still_named(int directory_fd, const std::string& name, int fd)
{
    struct stat opened {
    }, named{};
    return ::fstat(fd, &opened) == 0 &&
           ::fstatat(directory_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// A new temporary for `target_name`, created exclusively and locked, so that no other run takes
// it for abandoned. A lock that cannot be had at all (a file system without locks) is done
// without, as a best effort; one that another run holds means that run is removing the file.
std::expected<Temporary, int> create_temporary(int directory_fd, const std::string& target_name, mode_t mode)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = temporary_name_for(target_name);
        UniqueFd file(::openat(directory_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!file) {
            if (errno == EEXIST)
                continue;
            return std::unexpected(errno);
        }
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            continue;
        if (!still_named(directory_fd, name, file.get()))
            continue;
        return Temporary{std::move(file), std::move(name)};
    }
    return std::unexpected(EEXIST);
}

} // namespace

std::expected<void, int> replace_file(const std::string& path, std::span<const uint8_t> bytes, mode_t mode)
{
    // Everything is done relative to the directory, so that only the target's own name has to
    // fit: the temporary's name is never a longer path than the directory and a short name.
    UniqueFd directory(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory)
        return std::unexpected(errno);
    return replace_file_at(directory.get(), file_name_of(path), bytes, mode);
}

std::expected<void, int> replace_file_at(int directory_fd, const std::string& name,
                                         std::span<const uint8_t> bytes, mode_t mode)
{
    Temporary temporary = KEYSTOW_TRY(create_temporary(directory_fd, name, mode));
    auto discard = [&](int error) {
        ::unlinkat(directory_fd, temporary.name.c_str(), 0);
        return std::unexpected(error);
    };
    if (auto written = write_all(temporary.file.get(), bytes); !written)
        return discard(written.error());
    // fsync reports any write-back error. The descriptor, and with it the lock, is kept until
    // the rename is done: closed earlier, the temporary would look abandoned to another run.
    if (::fsync(temporary.file.get()) != 0)
        return discard(errno);
    if (::renameat(directory_fd, temporary.name.c_str(), directory_fd, name.c_str()) != 0)
        return discard(errno);
    temporary.file.reset();
    // The rename is durable only once the directory is.
    if (::fsync(directory_fd) != 0)
        return std::unexpected(errno);
    remove_abandoned_temporaries(directory_fd, name);
    return {};
}

} // namespace base

#include "fd.h"
#include "file_io.h"
#include "temporary_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace keystow {
namespace {

int write_all(int fd, std::span<const uint8_t> bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return 0;
}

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
    Fd file;
    std::string name;
};

// True when `name` in the directory is still the file open as `fd`: another run's sweep may
// have taken it for abandoned and removed it between its creation and its lock.
bool still_named(int directory_fd, const std::string& name, int fd)
{
    struct stat opened {}, named {};
    return ::fstat(fd, &opened) == 0 && ::fstatat(directory_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// A new temporary for `blob_name`, created exclusively and locked, so that no other run takes
// it for abandoned. A lock that cannot be had at all (a file system without locks) is done
// without, as a best effort; one that another run holds means that run is removing the file.
std::expected<Temporary, int> create_temporary(int directory_fd, const std::string& blob_name)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = temporary_name_for(blob_name);
        Fd file(::openat(directory_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (file.get() < 0) {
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

std::expected<void, int> replace_file(const std::string& path, std::span<const uint8_t> bytes)
{
    // Everything is done relative to the directory, so that only the blob's own name has to
    // fit: the temporary's name is never a longer path than the directory and a short name.
    Fd directory(::open(directory_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0)
        return std::unexpected(errno);
    const std::string blob_name = file_name_of(path);
    auto temporary = create_temporary(directory.get(), blob_name);
    if (!temporary)
        return std::unexpected(temporary.error());
    auto discard = [&](int error) {
        ::unlinkat(directory.get(), temporary->name.c_str(), 0);
        return std::unexpected(error);
    };
    if (int error = write_all(temporary->file.get(), bytes))
        return discard(error);
    // fsync reports any write-back error. The descriptor, and with it the lock, is kept until
    // the rename is done: closed earlier, the temporary would look abandoned to another run.
    if (::fsync(temporary->file.get()) != 0)
        return discard(errno);
    if (::renameat(directory.get(), temporary->name.c_str(), directory.get(), blob_name.c_str()) != 0)
        return discard(errno);
    temporary->file = Fd();
    // The rename itself is durable only once the directory is; listing it needs it readable.
    Fd readable(::openat(directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.get() >= 0) {
        ::fsync(readable.get());
        remove_abandoned_temporaries(readable.get(), blob_name);
    }
    return {};
}

} // namespace keystow

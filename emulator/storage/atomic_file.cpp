#include "atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace emu {
namespace {

FileError os_error(std::string_view what, const std::filesystem::path& path, int error_number)
{
    return FileError{error_number, std::string(what) + " " + path.string() + ": " +
                                       std::strerror(error_number) + " (os error " +
                                       std::to_string(error_number) + ")"};
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the error that close() gives (a late write-back failure).
    int close_checked()
    {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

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

std::string random_suffix()
{
    uint8_t raw[8];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : raw) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

} // namespace

std::expected<void, FileError> write_file_atomically(const std::filesystem::path& path,
                                                     std::span<const uint8_t> bytes, mode_t mode)
{
    std::filesystem::path dir = path.parent_path();
    if (dir.empty())
        dir = ".";
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = dir / ("." + path.filename().string() + ".tmp-" + random_suffix());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            return std::unexpected(os_error("create", temp, errno));
    }
    if (fd < 0)
        return std::unexpected(os_error("create", temp, EEXIST));
    Fd file(fd);
    auto fail = [&](std::string_view what, int error_number) {
        ::unlink(temp.c_str());
        return std::unexpected(os_error(what, temp, error_number));
    };
    if (int e = write_all(file.get(), bytes))
        return fail("write", e);
    if (::fsync(file.get()) != 0)
        return fail("fsync", errno);
    if (int e = file.close_checked())
        return fail("close", e);
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return fail("rename", errno);
    Fd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0)
        return std::unexpected(os_error("open", dir, errno));
    if (::fsync(directory.get()) != 0)
        return std::unexpected(os_error("fsync", dir, errno));
    return {};
}

std::expected<std::vector<uint8_t>, FileError> read_whole_file(const std::filesystem::path& path)
{
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return std::unexpected(os_error("open", path, errno));
    std::vector<uint8_t> out;
    uint8_t chunk[16384];
    for (;;) {
        ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error("read", path, errno));
        }
        if (n == 0)
            break;
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}

std::expected<void, FileError> ensure_private_directory(const std::filesystem::path& dir,
                                                        bool* repaired)
{
    if (repaired)
        *repaired = false;
    if (::mkdir(dir.c_str(), 0700) == 0)
        return {};
    if (errno != EEXIST)
        return std::unexpected(os_error("mkdir", dir, errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return std::unexpected(os_error("stat", dir, errno));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(os_error("use", dir, ENOTDIR));
    if (st.st_uid != ::geteuid())
        return std::unexpected(os_error("use", dir, EPERM));
    if ((st.st_mode & 077) != 0) {
        if (::chmod(dir.c_str(), 0700) != 0)
            return std::unexpected(os_error("chmod", dir, errno));
        if (repaired)
            *repaired = true;
    }
    return {};
}

} // namespace emu

#include "file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <string_view>
#include <utility>

namespace keystow {
namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports what close() says: a late write-back error shows up here.
    int close_now()
    {
        int fd = std::exchange(fd_, -1);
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

std::string temporary_name_for(const std::string& path)
{
    uint64_t random = 0;
    while (::getrandom(&random, sizeof random, 0) < 0 && errno == EINTR) {
    }
    auto slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return fmt::format("{}.{}.tmp-{:016x}", directory, name, random);
}

timespec realtime_now()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// When this run began: a temporary file written before then cannot be this run's.
const timespec RUN_STARTED = realtime_now();

bool before_run_started(const timespec& when)
{
    return when.tv_sec < RUN_STARTED.tv_sec ||
           (when.tv_sec == RUN_STARTED.tv_sec && when.tv_nsec < RUN_STARTED.tv_nsec);
}

// ".<name>.tmp-" and 16 lower-case hex digits: the names temporary_name_for makes for `name`.
bool is_temporary_of(std::string_view entry, std::string_view name)
{
    constexpr std::string_view SUFFIX = ".tmp-";
    if (entry.size() != 1 + name.size() + SUFFIX.size() + 16 || entry[0] != '.' ||
        entry.substr(1, name.size()) != name || entry.substr(1 + name.size(), SUFFIX.size()) != SUFFIX)
        return false;
    for (char c : entry.substr(entry.size() - 16))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// A run killed between creating its temporary file and renaming it leaves the file behind.
// The next replacement of the same target removes such files, and only those that are
// certainly abandoned: named for this target, a regular file of this user, last written
// before this run began, and not locked (a writer holds the lock on its temporary file until
// it is renamed or removed; the kernel drops the lock of a killed one). Best-effort: a file
// that cannot be checked is left alone.
void remove_abandoned_temporaries(const std::string& path)
{
    const std::string name = file_name_of(path);
    DIR* directory = ::opendir(directory_of(path).c_str());
    if (!directory)
        return;
    const int directory_fd = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
        if (!is_temporary_of(entry->d_name, name))
            continue;
        Fd candidate(::openat(directory_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        if (candidate.get() < 0 || ::fstat(candidate.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != ::geteuid() || !before_run_started(status.st_mtim) ||
            ::flock(candidate.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        ::unlinkat(directory_fd, entry->d_name, 0);
    }
    ::closedir(directory);
}

} // namespace

// The file is opened without blocking, so that a FIFO no writer has open cannot make the
// open wait forever. A FIFO then reads as end-of-file at once if no writer exists (it is
// refused, with ENXIO, the error a writer gets for a FIFO without a reader) and fails with
// EAGAIN while its writer has not written yet; from there it is read blocking, like any file.
std::expected<ByteBuffer, int> read_whole_file(const std::string& path)
{
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0)
        return std::unexpected(errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return std::unexpected(errno);
    bool waiting_for_writer = S_ISFIFO(status.st_mode);
    auto read_blocking = [&] {
        waiting_for_writer = false;
        int flags = ::fcntl(file.get(), F_GETFL);
        return flags >= 0 && ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) == 0;
    };
    if (!waiting_for_writer && !read_blocking())
        return std::unexpected(errno);

    // A regular file is read straight into a buffer of its size; anything else (or a file
    // that grows meanwhile) grows the buffer as the bytes arrive.
    ByteBuffer bytes(S_ISREG(status.st_mode) && status.st_size > 0 ? static_cast<size_t>(status.st_size) : 0);
    size_t used = 0;
    for (;;) {
        uint8_t probe[8192];
        bool into_buffer = used < bytes.size();
        uint8_t* target = into_buffer ? bytes.data() + used : probe;
        size_t room = into_buffer ? bytes.size() - used : sizeof probe;
        ssize_t n = ::read(file.get(), target, room);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN && waiting_for_writer) {
                if (!read_blocking())
                    return std::unexpected(errno);
                continue;
            }
            return std::unexpected(errno);
        }
        if (n == 0) {
            if (waiting_for_writer)
                return std::unexpected(ENXIO);
            break;
        }
        if (waiting_for_writer && !read_blocking())
            return std::unexpected(errno);
        if (!into_buffer)
            bytes.insert(bytes.end(), probe, probe + n);
        used += static_cast<size_t>(n);
    }
    bytes.resize(used);
    return bytes;
}

std::expected<void, int> replace_file(const std::string& path, std::span<const uint8_t> bytes)
{
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = temporary_name_for(path);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return std::unexpected(errno);
    }
    if (fd < 0)
        return std::unexpected(EEXIST);
    Fd file(fd);
    // Marks the file as in use, so that no other run takes it for abandoned.
    ::flock(file.get(), LOCK_EX | LOCK_NB);
    auto discard = [&](int error) {
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    };
    if (int error = write_all(file.get(), bytes))
        return discard(error);
    if (::fsync(file.get()) != 0)
        return discard(errno);
    if (int error = file.close_now())
        return discard(error);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return discard(errno);
    // The rename itself is durable only once the directory is.
    Fd directory(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0)
        ::fsync(directory.get());
    remove_abandoned_temporaries(path);
    return {};
}

} // namespace keystow

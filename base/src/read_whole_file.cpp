#include <base/read_whole_file.h>

#include <base/unique_fd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace base {
namespace {

constexpr size_t FIRST_GROWTH = size_t{64} << 10;

// Makes room for at least `needed` bytes, doubling but never past `max_size`: the capacity is
// set exactly, so that the buffer never holds more than the largest input allowed.
template <typename Buffer>
void grow(Buffer& bytes, size_t needed, size_t max_size)
{
    const size_t size = std::min(max_size, std::max({needed, bytes.size() * 2, FIRST_GROWTH}));
    bytes.reserve(size);
    bytes.resize(size);
}

// The file is opened without blocking, so that a FIFO no writer has open cannot make the
// open wait forever. A FIFO then reads as end-of-file at once if no writer exists (it is
// refused, with ENXIO, the error a writer gets for a FIFO without a reader) and fails with
// EAGAIN while its writer has not written yet; from there it is read blocking, like any file.
template <typename Buffer>
std::expected<Buffer, int> read_content(const std::string& path, size_t max_size, mode_t& permissions)
{
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file)
        return std::unexpected(errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return std::unexpected(errno);
    permissions = status.st_mode & 0777;
    if (S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) > max_size)
        return std::unexpected(EFBIG);
    bool waiting_for_writer = S_ISFIFO(status.st_mode);
    auto read_blocking = [&] {
        waiting_for_writer = false;
        int flags = ::fcntl(file.get(), F_GETFL);
        return flags >= 0 && ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) == 0;
    };
    if (!waiting_for_writer && !read_blocking())
        return std::unexpected(errno);

    // A regular file is read straight into a buffer of its size. Once the buffer is full, a
    // small probe finds out whether anything follows (end-of-file, for a regular file that did
    // not grow) before the buffer grows for it; the probe asks for at most one byte more than
    // is still allowed, which is how an input that is too long shows.
    Buffer bytes(S_ISREG(status.st_mode) ? static_cast<size_t>(status.st_size) : 0);
    size_t used = 0;
    for (;;) {
        uint8_t probe[8192];
        const bool into_buffer = used < bytes.size();
        const size_t allowed = max_size - used;
        uint8_t* target = into_buffer ? bytes.data() + used : probe;
        const size_t room = into_buffer              ? bytes.size() - used
                            : allowed < sizeof probe ? allowed + 1
                                                     : sizeof probe;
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
        const size_t got = static_cast<size_t>(n);
        if (!into_buffer) {
            if (got > allowed)
                return std::unexpected(EFBIG);
            grow(bytes, used + got, max_size);
            std::memcpy(bytes.data() + used, probe, got);
        }
        used += got;
    }
    bytes.resize(used);
    return bytes;
}

} // namespace

template <typename Buffer>
std::expected<Buffer, int> read_whole_file(const std::string& path, size_t max_size)
{
    mode_t ignored = 0;
    return read_content<Buffer>(path, max_size, ignored);
}

std::expected<FileContent, int> read_whole_file_with_permissions(const std::string& path, size_t max_size)
{
    FileContent content;
    auto bytes = read_content<ByteBuffer>(path, max_size, content.permissions);
    if (!bytes)
        return std::unexpected(bytes.error());
    content.bytes = std::move(*bytes);
    return content;
}

template std::expected<ByteBuffer, int> read_whole_file(const std::string&, size_t);
template std::expected<std::vector<uint8_t>, int> read_whole_file(const std::string&, size_t);

} // namespace base

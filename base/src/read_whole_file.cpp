#include <base/read_whole_file.h>

#include <base/try.h>
#include <base/unique_fd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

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

// One read, repeated when interrupted; 0 at end-of-file.
std::expected<size_t, int> read_some(int fd, std::span<uint8_t> into)
{
    for (;;) {
        const ssize_t n = ::read(fd, into.data(), into.size());
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno != EINTR)
            return std::unexpected(errno);
    }
}

bool read_blocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Reads into the buffer past its first `used` bytes until it is full or the file ends;
// returns how many bytes it holds then.
template <typename Buffer>
std::expected<size_t, int> fill(int fd, Buffer& bytes, size_t used)
{
    while (used < bytes.size()) {
        const size_t got = KEYSTOW_TRY(read_some(fd, {bytes.data() + used, bytes.size() - used}));
        if (got == 0)
            break;
        used += got;
    }
    return used;
}

// Once the buffer is full, a small probe finds out whether anything follows (end-of-file, for
// a regular file that did not grow) before the buffer grows for it. The probe asks for at
// most one byte more than is still allowed, which is how an input that is too long shows.
// Returns the bytes added after the first `used`, 0 at end-of-file.
template <typename Buffer>
std::expected<size_t, int> append_probe(int fd, Buffer& bytes, size_t used, size_t max_size)
{
    uint8_t probe[8192];
    const size_t allowed = max_size - used;
    const size_t got =
        KEYSTOW_TRY(read_some(fd, {probe, allowed < sizeof probe ? allowed + 1 : sizeof probe}));
    if (got > allowed)
        return std::unexpected(EFBIG);
    if (got > 0) {
        grow(bytes, used + got, max_size);
        std::memcpy(bytes.data() + used, probe, got);
    }
    return got;
}

// A FIFO is opened without blocking, so that one no writer has open cannot make the open wait
// forever, and its first read is made without blocking too: end-of-file at once means no
// writer exists (refused with ENXIO, the error a writer gets for a FIFO without a reader),
// EAGAIN a writer that has not written yet. Returns the bytes that first read added.
template <typename Buffer>
std::expected<size_t, int> first_fifo_read(int fd, Buffer& bytes, size_t max_size)
{
    auto got = append_probe(fd, bytes, 0, max_size);
    if (!got)
        return got.error() == EAGAIN ? std::expected<size_t, int>(0) : std::unexpected(got.error());
    if (*got == 0)
        return std::unexpected(ENXIO);
    return got;
}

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
    const bool regular = S_ISREG(status.st_mode);
    if (regular && static_cast<uint64_t>(status.st_size) > max_size)
        return std::unexpected(EFBIG);

    // A regular file is read straight into a buffer of its size; anything else grows one.
    Buffer bytes(regular ? static_cast<size_t>(status.st_size) : 0);
    size_t used = 0;
    if (S_ISFIFO(status.st_mode))
        used = KEYSTOW_TRY(first_fifo_read(file.get(), bytes, max_size));
    if (!read_blocking(file.get()))
        return std::unexpected(errno);
    for (;;) {
        used = KEYSTOW_TRY(fill(file.get(), bytes, used));
        if (used < bytes.size())
            break; // the file ended before the buffer was full
        const size_t got = KEYSTOW_TRY(append_probe(file.get(), bytes, used, max_size));
        if (got == 0)
            break;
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

/*
 * Creates anonymous in-memory files and copies bytes into and out of them. Both creating functions
 * get their descriptor from one helper that sizes the file, and the copying one then fills it.
 * Transfers name their offset explicitly, counted from zero, so the descriptor's own file position
 * is neither used nor moved.
 */
#include "shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace emu::wire {
namespace {

std::expected<UniqueFd, int> new_memfd(uint64_t size)
{
    // ftruncate takes a signed length, so a larger size would turn negative in the cast below.
    if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return std::unexpected(EFBIG);
    UniqueFd fd(::memfd_create("keystow-tee-shm", MFD_CLOEXEC));
    if (!fd)
        return std::unexpected(errno);
    // A fresh memfd is empty. Extending it makes the new range read as zeros, which share_space
    // relies on.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        return std::unexpected(errno);
    return fd;
}

} // namespace

std::expected<UniqueFd, int> share_copy_of(std::span<const uint8_t> bytes)
{
    auto fd = new_memfd(bytes.size());
    if (!fd)
        return fd;
    if (auto written = write_shared(fd->get(), bytes); !written)
        return std::unexpected(written.error());
    return fd;
}

std::expected<UniqueFd, int> share_space(uint64_t size) { return new_memfd(size); }

bool is_shared_memory(int fd, uint64_t size)
{
    struct stat status {};
    // Only shmem files know seals: F_GET_SEALS fails on every other kind of file.
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ::fcntl(fd, F_GET_SEALS) >= 0 &&
           status.st_size >= 0 && static_cast<uint64_t>(status.st_size) >= size;
}

std::expected<void, int> read_shared(int fd, std::span<uint8_t> out)
{
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(errno);
        }
        // The file ended before out was full. Without this exit the loop would ask for the same
        // offset forever.
        if (n == 0)
            return std::unexpected(EIO);
        done += static_cast<size_t>(n);
    }
    return {};
}

std::expected<void, int> write_shared(int fd, std::span<const uint8_t> bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(errno);
        }
        // No progress and no errno to report, so this becomes EIO rather than an endless retry.
        if (n == 0)
            return std::unexpected(EIO);
        done += static_cast<size_t>(n);
    }
    return {};
}

} // namespace emu::wire

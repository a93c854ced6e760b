// The floor: the least a sealing command can do without sealing anything.
//
//   floor seal <file>     reads <file> whole and writes it to <file>.blob the way keystow
//                         seal must: a temporary file beside it, fsync, rename, fsync of the
//                         directory
//   floor unseal <file>   reads <file> whole and writes it to standard output
//
// It does what a careful, plain program does (one buffer of the file's size, no tricks with
// the page cache or huge pages) and links nothing but the C library, so that the benchmark
// compares keystow with the work it cannot avoid, not with a start-up it happens to share.
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

struct Buffer {
    uint8_t* bytes = nullptr;
    size_t size = 0;
    ~Buffer() { std::free(bytes); }
};

void read_whole(const char* path, Buffer& buffer)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(path);
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        fail(path);
    auto capacity = static_cast<size_t>(status.st_size);
    buffer.bytes = static_cast<uint8_t*>(std::malloc(capacity ? capacity : 1));
    if (!buffer.bytes)
        fail("malloc");
    while (buffer.size < capacity) {
        ssize_t n = ::read(fd, buffer.bytes + buffer.size, capacity - buffer.size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(path);
        if (n == 0)
            break;
        buffer.size += static_cast<size_t>(n);
    }
    ::close(fd);
}

void write_all(int fd, const uint8_t* bytes, size_t size, const char* what)
{
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(what);
        bytes += n;
        size -= static_cast<size_t>(n);
    }
}

void replace(const char* path, const Buffer& buffer)
{
    uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random)
        fail("getrandom");
    const char* slash = std::strrchr(path, '/');
    int directory_length = slash ? static_cast<int>(slash - path) : 0;
    char directory[PATH_MAX];
    char temporary[PATH_MAX];
    if (!slash)
        std::snprintf(directory, sizeof directory, ".");
    else
        std::snprintf(directory, sizeof directory, "%.*s", directory_length ? directory_length : 1, path);
    int length =
        std::snprintf(temporary, sizeof temporary, "%.*s.%s.tmp-%016llx", slash ? directory_length + 1 : 0,
                      path, slash ? slash + 1 : path, static_cast<unsigned long long>(random));
    if (length < 0 || length >= static_cast<int>(sizeof temporary)) {
        errno = ENAMETOOLONG;
        fail(path);
    }

    int fd = ::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        fail(temporary);
    write_all(fd, buffer.bytes, buffer.size, temporary);
    if (::fsync(fd) != 0 || ::close(fd) != 0)
        fail(temporary);
    if (::rename(temporary, path) != 0)
        fail(path);
    int dir = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0)
        fail(directory);
    ::close(dir);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "seal") != 0 && std::strcmp(argv[1], "unseal") != 0)) {
        std::fprintf(stderr, "usage: floor seal|unseal <file>\n");
        return 2;
    }
    Buffer buffer;
    read_whole(argv[2], buffer);
    if (std::strcmp(argv[1], "seal") == 0) {
        char output[PATH_MAX];
        if (std::snprintf(output, sizeof output, "%s.blob", argv[2]) >= static_cast<int>(sizeof output)) {
            errno = ENAMETOOLONG;
            fail(argv[2]);
        }
        replace(output, buffer);
    } else {
        write_all(STDOUT_FILENO, buffer.bytes, buffer.size, "stdout");
    }
    return 0;
}

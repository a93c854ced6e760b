/*
 * Names the temporaries of a file replacement and sweeps away the ones that dead runs left. The
 * name carries a hash of the target's file name, so a later run can recompute it and match
 * directory entries without any record of earlier runs. The sweep filters by name first, then
 * opens the entry and judges the open file by type, owner, age and lock before unlinking it. The
 * start time that the age check compares against is taken once, during static initialisation.
 */
#include <base/temporary_files.h>

#include <base/unique_fd.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>

namespace base {
namespace {

constexpr std::string_view PREFIX = ".keystow-";
constexpr size_t TARGET_DIGITS = 16;
constexpr size_t RUN_DIGITS = 8;
// 9 + 16 + 1 + 8 = 34; the 1 is the dot between the two hex fields.
constexpr size_t NAME_LENGTH = PREFIX.size() + TARGET_DIGITS + 1 + RUN_DIGITS;

// Stable across runs and releases: a temporary must be recognised by the next run.
uint64_t fnv1a_64(std::string_view bytes)
{
    uint64_t hash = 0xcbf29ce484222325;
    // The unsigned type keeps bytes from 0x80 up from being sign-extended into the upper bits of
    // the hash.
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3;
    }
    return hash;
}

std::string lower_hex_of(uint64_t value, size_t digits)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text(digits, '0');
    // Fills from the right, lowest four bits last, so short values keep their leading zeros: 0x2f
    // with 8 digits gives "0000002f".
    for (size_t i = digits; i-- > 0; value >>= 4)
        text[i] = HEX[value & 15];
    return text;
}

std::string target_digits(std::string_view target_name)
{
    return lower_hex_of(fnv1a_64(target_name), TARGET_DIGITS);
}

bool lower_hex(std::string_view digits)
{
    for (char c : digits)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool is_current_temporary_of(std::string_view entry, std::string_view target_name)
{
    // The length is compared first, which keeps the substr offsets and the index after it within
    // the entry.
    return entry.size() == NAME_LENGTH && entry.starts_with(PREFIX) &&
           entry.substr(PREFIX.size(), TARGET_DIGITS) == target_digits(target_name) &&
           entry[PREFIX.size() + TARGET_DIGITS] == '.' && lower_hex(entry.substr(NAME_LENGTH - RUN_DIGITS));
}

// ".<name>.tmp-" and 16 lower-case hex digits, as earlier releases named them.
bool is_earlier_temporary_of(std::string_view entry, std::string_view target_name)
{
    constexpr std::string_view SUFFIX = ".tmp-";
    // For the target "a.bin" the length must be 1 + 5 + 5 + 16 = 27.
    return entry.size() == 1 + target_name.size() + SUFFIX.size() + 16 && entry[0] == '.' &&
           entry.substr(1, target_name.size()) == target_name &&
           entry.substr(1 + target_name.size(), SUFFIX.size()) == SUFFIX &&
           lower_hex(entry.substr(entry.size() - 16));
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
    // An equal time does not count as before, so such a file is kept.
    return when.tv_sec < RUN_STARTED.tv_sec ||
           (when.tv_sec == RUN_STARTED.tv_sec && when.tv_nsec < RUN_STARTED.tv_nsec);
}

struct CloseDirectory {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

} // namespace

std::string temporary_name_for(std::string_view target_name)
{
    uint32_t random = 0;
    while (::getrandom(&random, sizeof random, 0) < 0 && errno == EINTR) {
    }
    return std::string(PREFIX) + target_digits(target_name) + '.' + lower_hex_of(random, RUN_DIGITS);
}

bool is_temporary_of(std::string_view entry, std::string_view target_name)
{
    return is_current_temporary_of(entry, target_name) || is_earlier_temporary_of(entry, target_name);
}

void remove_abandoned_temporaries(int directory_fd, std::string_view target_name)
{
    // The listing gets a descriptor of its own: closedir closes it.
    const int listing_fd = ::dup(directory_fd);
    if (listing_fd < 0)
        return;
    std::unique_ptr<DIR, CloseDirectory> directory(::fdopendir(listing_fd));
    // Only a successful fdopendir takes over the descriptor; after a failure it must be closed
    // here.
    if (!directory) {
        ::close(listing_fd);
        return;
    }
    while (const dirent* entry = ::readdir(directory.get())) {
        if (!is_temporary_of(entry->d_name, target_name))
            continue;
        // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO with a
        // matching name from stalling the sweep.
        UniqueFd candidate(
            ::openat(directory_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        // The lock is tried last, so files that fail another check are never locked. It is held
        // across the unlink, until the descriptor closes at the end of the pass; a run that has
        // just created this name then sees the lock or the missing entry and picks another name.
        if (candidate.get() < 0 || ::fstat(candidate.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != ::geteuid() || !before_run_started(status.st_mtim) ||
            ::flock(candidate.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        ::unlinkat(directory_fd, entry->d_name, 0);
    }
}

} // namespace base

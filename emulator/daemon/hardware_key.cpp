/*
 * Loads the key file when it can be opened, and makes a new one only when the open reports that no
 * such file exists. An existing file must pass checks of type, owner, mode and length before its
 * bytes reach the caller's array. A new key is drawn straight into that array and then written to
 * disk, so a success means that the array and the file hold the same bytes.
 */
#include "hardware_key.h"

#include <base/os_error.h>
#include <base/replace_file.h>
#include <base/unique_fd.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string.h>

namespace emu::daemon {
namespace {

constexpr const char* KEY_NAME = "hardware_unique_key";

std::string os_error(const std::string& what, int error_number)
{
    return what + ": " + base::os_error_text(error_number);
}

bool fill_random(std::span<uint8_t> out)
{
    size_t got = 0;
    // getrandom may be interrupted by a signal or give fewer bytes than asked, so each round goes
    // on from what is already filled.
    while (got < out.size()) {
        ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Reads up to out.size() bytes; the count read, or -1.
ssize_t read_up_to(int fd, std::span<uint8_t> out)
{
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Writes the new key crash-safely beside where it goes, relative to the directory.
std::expected<void, std::string> write_key(int state_fd, const std::filesystem::path& shown,
                                           std::span<const uint8_t> key)
{
    if (auto written = base::replace_file_at(state_fd, KEY_NAME, key, 0600); !written)
        return std::unexpected(os_error("replace " + (shown / KEY_NAME).string(), written.error()));
    return {};
}

} // namespace

std::expected<void, std::string> load_or_create_hardware_key(int state_fd, const std::filesystem::path& shown,
                                                             std::array<uint8_t, 32>& key)
{
    const std::string path = (shown / KEY_NAME).string();
    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO stands in the key's place; the
    // S_ISREG check then refuses it.
    base::UniqueFd file(::openat(state_fd, KEY_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file) {
        struct stat st {};
        if (::fstat(file.get(), &st) != 0)
            return std::unexpected(os_error("stat " + path, errno));
        // open_state_directory has refused anything else; a key is never taken on trust.
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
            return std::unexpected(path + " is not a private regular file of this daemon's user");
        // One byte longer than the key, so that an overlong file shows: 40 bytes on disk read as
        // 33 and are refused, while 20 read as 20.
        std::array<uint8_t, 33> content{};
        ssize_t got = read_up_to(file.get(), content);
        if (got < 0)
            return std::unexpected(os_error("read " + path, errno));
        bool right_size = static_cast<size_t>(got) == key.size();
        if (right_size)
            std::memcpy(key.data(), content.data(), key.size());
        ::explicit_bzero(content.data(), content.size());
        if (!right_size)
            return std::unexpected(path + " holds " +
                                   (static_cast<size_t>(got) > key.size()
                                        ? "more than " + std::to_string(key.size())
                                        : std::to_string(got)) +
                                   " bytes, not " + std::to_string(key.size()) +
                                   "; not replacing it, since sealed data depends on it");
        return {};
    }
    if (errno == ELOOP)
        return std::unexpected(path + " is a symbolic link; refusing to follow it");
    // Only ENOENT leads on to a new key. After, say, EACCES the old key may still be there, and a
    // fresh one would make existing sealed data unreadable.
    if (errno != ENOENT)
        return std::unexpected(os_error("open " + path, errno));
    if (!fill_random(key))
        return std::unexpected(os_error("getrandom", errno));
    // A key that was not stored must not be used: data sealed under it could not be opened after a
    // restart.
    if (auto written = write_key(state_fd, shown, key); !written) {
        ::explicit_bzero(key.data(), key.size());
        return written;
    }
    return {};
}

} // namespace emu::daemon

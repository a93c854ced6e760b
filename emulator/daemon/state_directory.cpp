#include "state_directory.h"

#include "background_log.h"
#include "ta_host/host_log.h"

#include <base/try.h>

#include <base/os_error.h>
#include <base/temporary_files.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

namespace emu::daemon {
namespace {

// What an entry must be. A directory's `children` is what each of its entries must be.
struct Expect {
    bool directory = false;
    const Expect* children = nullptr;
};
constexpr Expect PLAIN_FILE{false, nullptr};
constexpr Expect FOLDER_OF_FILES{true, &PLAIN_FILE};
constexpr Expect TA_STORAGE{true, &FOLDER_OF_FILES};

// The entries the daemon and its TAs keep in the state directory: the hardware key (and the
// temporary it is written through), the log of a daemon in the background, the TAs'
// persistent objects in ta/<uuid>/, and the folders of earlier releases until they are carried
// over. Null for a name that is not the daemon's.
const Expect* expected_entry(std::string_view name)
{
    if (name == "hardware_unique_key" || base::is_temporary_of(name, "hardware_unique_key"))
        return &PLAIN_FILE;
    if (name == LOG_FILE_NAME || name == OLD_LOG_FILE_NAME)
        return &PLAIN_FILE;
    if (name == "ta")
        return &TA_STORAGE;
    if (name == "counter" || name == "sealing")
        return &FOLDER_OF_FILES;
    return nullptr;
}

std::string octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode & 0777));
    return text;
}

std::string os_error(const std::string& what, int error_number)
{
    return what + ": " + base::os_error_text(error_number);
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

std::expected<std::vector<std::string>, std::string> entry_names(int dir_fd, const std::string& shown)
{
    int listing_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    std::unique_ptr<DIR, DirCloser> listing(listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr);
    if (!listing) {
        int error_number = errno;
        if (listing_fd >= 0)
            ::close(listing_fd);
        return std::unexpected(os_error("cannot list " + shown, error_number));
    }
    ::rewinddir(listing.get());
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(listing.get())) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    if (errno != 0)
        return std::unexpected(os_error("cannot list " + shown, errno));
    return names;
}

// A mode to restrict, once everything has passed.
struct Repair {
    base::UniqueFd fd;
    mode_t mode;
    std::string shown;
};

class Checker {
public:
    std::vector<Repair> repairs;

    // The checks every entry and the directory itself pass: whose it is, and who may write it.
    std::expected<void, std::string> owned_and_closed(const struct stat& st, const std::string& shown) const
    {
        if (st.st_uid != uid_)
            return std::unexpected(shown + " belongs to user " + std::to_string(st.st_uid) +
                                   ", not to this daemon's user " + std::to_string(uid_) +
                                   "; refusing to use it");
        if (!S_ISLNK(st.st_mode) && (st.st_mode & 022) != 0)
            return std::unexpected(shown + " is writable by other users (mode " + octal(st.st_mode) +
                                   "), so what it holds may have been planted; check it, then restrict it to "
                                   "mode " +
                                   (S_ISDIR(st.st_mode) ? "0700" : "0600"));
        return {};
    }

    // Checks the entry `name` of the directory `dir_fd` as `expect` (null: not the daemon's).
    std::expected<void, std::string> entry(int dir_fd, const std::string& name, const std::string& shown,
                                           const Expect* expect)
    {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(os_error("cannot examine " + shown, errno));
        KEYSTOW_TRY(owned_and_closed(st, shown));
        if (!expect)
            return {};
        if (S_ISLNK(st.st_mode))
            return std::unexpected(shown + " is a symbolic link where the daemon keeps a " +
                                   (expect->directory ? "directory" : "regular file") +
                                   "; refusing to follow it");
        if (expect->directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
            return std::unexpected(shown + " is not a " + (expect->directory ? "directory" : "regular file") +
                                   ", which the daemon keeps there; refusing to use it");
        // Only now opened, and never followed: a FIFO or device is never opened at all.
        int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (expect->directory ? O_DIRECTORY : 0);
        base::UniqueFd fd(::openat(dir_fd, name.c_str(), flags));
        if (!fd)
            return std::unexpected(os_error("cannot open " + shown, errno));
        return opened(std::move(fd), shown, *expect);
    }

    // Checks an open entry, then what a directory holds.
    std::expected<void, std::string> opened(base::UniqueFd fd, const std::string& shown, const Expect& expect)
    {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            return std::unexpected(os_error("cannot examine " + shown, errno));
        KEYSTOW_TRY(owned_and_closed(st, shown));
        if (expect.directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
            return std::unexpected(shown + " changed while it was checked; refusing to use it");
        if (expect.directory) {
            for (const std::string& name : KEYSTOW_TRY(entry_names(fd.get(), shown)))
                KEYSTOW_TRY(entry(fd.get(), name, shown + "/" + name, expect.children));
        }
        mode_t wanted = expect.directory ? 0700 : 0600;
        if ((st.st_mode & 077) != 0)
            repairs.push_back(Repair{std::move(fd), wanted, shown});
        return {};
    }

private:
    const uid_t uid_ = ::geteuid();
};

std::expected<base::UniqueFd, std::string> open_directory(const std::filesystem::path& dir)
{
    std::error_code ignored;
    if (dir.has_parent_path())
        std::filesystem::create_directories(dir.parent_path(), ignored);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(os_error("cannot create the state directory " + dir.string(), errno));
    base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd)
        return fd;
    int error_number = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected("the state directory " + dir.string() +
                               " is a symbolic link; give the daemon the directory itself");
    return std::unexpected(os_error("cannot open the state directory " + dir.string(), error_number));
}

} // namespace

std::expected<base::UniqueFd, std::string> open_state_directory(const std::filesystem::path& dir)
{
    const std::string shown = dir.string();
    auto fd = open_directory(dir);
    if (!fd)
        return fd;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return std::unexpected(os_error("cannot examine the state directory " + shown, errno));
    const std::vector<std::string> names = KEYSTOW_TRY(entry_names(fd->get(), shown));
    // A directory others can reach that also holds what is not the daemon's is shared: it
    // is never restricted, so that --state-dir /var/lib cannot lock other services out.
    if ((st.st_mode & 077) != 0)
        for (const std::string& name : names)
            if (!expected_entry(name))
                return std::unexpected(
                    "the state directory " + shown +
                    " is open to other users and holds files that are not this daemon's (" + name +
                    "); give it a directory of its own");

    Checker checker;
    KEYSTOW_TRY(checker.owned_and_closed(st, "the state directory " + shown));
    for (const std::string& name : names)
        KEYSTOW_TRY(checker.entry(fd->get(), name, shown + "/" + name, expected_entry(name)));
    for (Repair& repair : checker.repairs) {
        if (::fchmod(repair.fd.get(), repair.mode) != 0)
            return std::unexpected(os_error("cannot restrict " + repair.shown, errno));
        log_line("restricted " + repair.shown + " to mode " + octal(repair.mode));
    }
    if ((st.st_mode & 077) != 0) {
        if (::fchmod(fd->get(), 0700) != 0)
            return std::unexpected(os_error("cannot restrict the state directory " + shown, errno));
        log_line("the state directory " + shown + " was open to other users; restricted it to mode 0700");
    }
    return fd;
}

} // namespace emu::daemon

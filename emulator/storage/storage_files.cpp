/*
 * Wraps POSIX file calls so that each failure comes back with its errno and a text naming the step
 * and the path. Replacement is delegated to base::replace_file; removal and the directory checks
 * run call by call here. Each function stops at its first failure and undoes nothing, so a failed
 * final fsync leaves the file already unlinked.
 */
#include "storage_files.h"

#include <base/os_error.h>
#include <base/replace_file.h>
#include <base/unique_fd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace emu {
namespace {

FileError os_error(std::string_view what, const std::filesystem::path& path, int error_number)
{
    return FileError{error_number,
                     std::string(what) + " " + path.string() + ": " + base::os_error_text(error_number)};
}

} // namespace

std::expected<void, FileError> write_file_atomically(const std::filesystem::path& path,
                                                     std::span<const uint8_t> bytes, mode_t mode)
{
    if (auto written = base::replace_file(path.string(), bytes, mode); !written)
        return std::unexpected(os_error("replace", path, written.error()));
    return {};
}

std::expected<void, FileError> remove_file_durably(const std::filesystem::path& path)
{
    // A bare name such as "state" has an empty parent path, so the current directory is synced.
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    // Opened before the unlink, so a directory that cannot be opened fails the call while the file
    // still exists.
    base::UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory)
        return std::unexpected(os_error("open", dir, errno));
    if (::unlink(path.c_str()) != 0)
        return std::unexpected(os_error("remove", path, errno));
    if (::fsync(directory.get()) != 0)
        return std::unexpected(os_error("fsync", dir, errno));
    return {};
}

std::expected<void, FileError> ensure_private_directory(const std::filesystem::path& dir, bool* repaired)
{
    if (repaired)
        *repaired = false;
    if (::mkdir(dir.c_str(), 0700) == 0)
        return {};
    if (errno != EEXIST)
        return std::unexpected(os_error("mkdir", dir, errno));
    struct stat st {};
    // lstat examines a symlink itself, so a link to a directory is refused below with ENOTDIR.
    if (::lstat(dir.c_str(), &st) != 0)
        return std::unexpected(os_error("stat", dir, errno));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(os_error("use", dir, ENOTDIR));
    if (st.st_uid != ::geteuid())
        return std::unexpected(os_error("use", dir, EPERM));
    // Mode 0750 leaves 050 here and is reset to 0700; mode 0500 leaves 0 and stays as it is.
    if ((st.st_mode & 077) != 0) {
        if (::chmod(dir.c_str(), 0700) != 0)
            return std::unexpected(os_error("chmod", dir, errno));
        if (repaired)
            *repaired = true;
    }
    return {};
}

} // namespace emu

#include "private_directory.h"

#include "storage/storage_files.h"

#include <sys/stat.h>

namespace emu::daemon {

std::expected<bool, std::string> prepare_private_directory(const std::filesystem::path& dir,
                                                           const std::function<bool(std::string_view)>& ours)
{
    std::error_code error;
    if (dir.has_parent_path())
        std::filesystem::create_directories(dir.parent_path(), error);
    struct stat st {};
    // 077 covers the group and other bits: 0750 leaves 050 and is searched, 0700 leaves 0 and is
    // not.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0) {
        // A sticky directory such as /tmp, mode 01777, counts as shared even when it is empty.
        bool shared = (st.st_mode & S_ISVTX) != 0;
        for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end && !shared;
             it.increment(error))
            shared = !ours(it->path().filename().string());
        // A listing that failed midway may have missed a foreign file, so it refuses as well.
        if (shared || error)
            return std::unexpected(dir.string() + " is open to other users and holds files that are not this "
                                                  "daemon's; give it a directory of its own");
    }
    bool repaired = false;
    if (auto ready = ensure_private_directory(dir, &repaired); !ready)
        return std::unexpected(ready.error().text);
    return repaired;
}

} // namespace emu::daemon

#include "hardware_key.h"

#include "daemon_log.h"
#include "storage/atomic_file.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string.h>

namespace emu::daemon {
namespace {

// Wipes the bytes it holds when it goes.
struct WipedBytes {
    std::vector<uint8_t> bytes;
    ~WipedBytes() { ::explicit_bzero(bytes.data(), bytes.size()); }
};

bool fill_random(std::span<uint8_t> out)
{
    size_t got = 0;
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

} // namespace

std::expected<void, std::string> load_or_create_hardware_key(const std::filesystem::path& state_dir,
                                                             std::array<uint8_t, 32>& key)
{
    std::filesystem::path path = state_dir / "hardware_unique_key";
    auto loaded = read_whole_file(path);
    if (loaded) {
        WipedBytes content{std::move(*loaded)};
        if (content.bytes.size() != key.size())
            return std::unexpected(path.string() + " holds " + std::to_string(content.bytes.size()) +
                                   " bytes, not " + std::to_string(key.size()) +
                                   "; not replacing it, since sealed data depends on it");
        std::memcpy(key.data(), content.bytes.data(), key.size());
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
            if (::chmod(path.c_str(), 0600) != 0)
                return std::unexpected("cannot restrict " + path.string() + ": " +
                                       std::strerror(errno));
            log_line("restricted " + path.string() + " to mode 0600");
        }
        return {};
    }
    if (loaded.error().error_number != ENOENT)
        return std::unexpected(loaded.error().text);
    if (!fill_random(key))
        return std::unexpected(std::string("getrandom: ") + std::strerror(errno));
    if (auto written = write_file_atomically(path, key, 0600); !written) {
        ::explicit_bzero(key.data(), key.size());
        return std::unexpected(written.error().text);
    }
    return {};
}

} // namespace emu::daemon

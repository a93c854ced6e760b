#include "ta_directory.h"

#include "hosted_ta.h"
#include "internal_api/object_store.h"
#include "storage/storage_files.h"
#include <base/os_error.h>
#include <base/unique_fd.h>
#include <base/uuid_text.h>

#include <base/try.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace emu::ta_host {
namespace {

constexpr std::string_view MODULE_SUFFIX = ".so";

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The module names in the directory, sorted so that the order of loading is repeatable.
std::expected<std::vector<std::string>, std::string> module_names(int dir_fd, const std::string& shown)
{
    int listing_fd = ::dup(dir_fd);
    std::unique_ptr<DIR, DirCloser> listing(listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr);
    if (!listing) {
        if (listing_fd >= 0)
            ::close(listing_fd);
        return std::unexpected("TA directory " + shown + ": " + base::os_error_description(errno));
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing.get())) {
        std::string_view name = entry->d_name;
        if (name.size() > MODULE_SUFFIX.size() && name.ends_with(MODULE_SUFFIX))
            names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

std::expected<std::vector<TaDescriptor>, std::string> load_ta_directory(const std::filesystem::path& dir,
                                                                        const TaEnvironment& env)
{
    const std::string shown = dir.string();
    base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd)
        return std::unexpected("TA directory " + shown + ": " + base::os_error_description(errno));
    KEYSTOW_TRY(check_trusted(dir_fd.get(), "TA directory " + shown));
    const auto names = KEYSTOW_TRY(module_names(dir_fd.get(), shown));

    // The TAs' storage is private to the daemon, whatever an earlier run or a careless hand
    // left behind.
    if (auto made = ensure_private_directory(env.state_dir / "ta"); !made)
        return std::unexpected("TA storage: " + made.error().text);

    std::vector<TaDescriptor> tas;
    for (const std::string& name : names) {
        std::string stem = name.substr(0, name.size() - MODULE_SUFFIX.size());
        auto named = base::parse_uuid_as<TEEC_UUID>(stem);
        if (!named)
            return std::unexpected("TA " + name + " in " + shown + ": not named <uuid>.so");
        auto module = TaModule::load(dir_fd.get(), name);
        if (!module)
            return std::unexpected(module.error() + " (in " + shown + ")");
        TaEntryPoints entry = (*module)->entry_points();
        TEEC_UUID uuid{};
        std::memcpy(&uuid, &entry.head.uuid, sizeof uuid);
        if (!base::same_uuid(uuid, *named))
            return std::unexpected("TA " + name + " in " + shown + " says it is " + base::uuid_text(uuid));
        auto store = internal_api::ObjectStore::open(env.state_dir, env.hardware_unique_key, entry.head.uuid);
        if (!store)
            return std::unexpected("TA " + name + " storage: " + store.error());
        std::error_code missing;
        if (std::filesystem::exists((*store)->directory(), missing))
            if (auto made = ensure_private_directory((*store)->directory()); !made)
                return std::unexpected("TA " + name + " storage: " + made.error().text);
        tas.push_back(host_ta(base::uuid_text(uuid), entry, std::move(*module), std::move(*store)));
    }
    return tas;
}

std::filesystem::path default_ta_dir()
{
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return "/usr/lib/keystow-teed/ta";
    return self.parent_path().parent_path() / "lib" / "keystow-teed" / "ta";
}

} // namespace emu::ta_host

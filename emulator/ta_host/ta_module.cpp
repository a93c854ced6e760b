#include "ta_module.h"

#include <base/os_error.h>
#include <base/try.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace emu::ta_host {

std::expected<void, std::string> check_trusted(int fd, const std::string& what)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(what + ": " + base::os_error_description(errno));
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return std::unexpected(what + " belongs to user " + std::to_string(st.st_uid) +
                               ", neither root nor the daemon's user");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return std::unexpected(what + " is writable by other users");
    return {};
}

namespace {

template <typename Function>
bool find(void* handle, const char* symbol, Function& out)
{
    out = reinterpret_cast<Function>(::dlsym(handle, symbol));
    return out != nullptr;
}

} // namespace

std::expected<std::shared_ptr<TaModule>, std::string> TaModule::load(int dir_fd, const std::string& name)
{
    base::UniqueFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file)
        return std::unexpected("TA " + name + ": " + base::os_error_description(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected("TA " + name + " is not a regular file");
    KEYSTOW_TRY(check_trusted(file.get(), "TA " + name));
    // Loaded through the descriptor that was checked, so the file cannot be swapped between
    // the check and the load.
    std::string path = "/proc/self/fd/" + std::to_string(file.get());
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return std::unexpected("TA " + name + ": " + (why ? why : "cannot be loaded"));
    }
    TaEntryPoints entry{};
    const emu_ta_head* head = nullptr;
    if (!find(handle, "TA_CreateEntryPoint", entry.create) ||
        !find(handle, "TA_DestroyEntryPoint", entry.destroy) ||
        !find(handle, "TA_OpenSessionEntryPoint", entry.open_session) ||
        !find(handle, "TA_CloseSessionEntryPoint", entry.close_session) ||
        !find(handle, "TA_InvokeCommandEntryPoint", entry.invoke) ||
        !find(handle, EMU_TA_HEAD_SYMBOL, head)) {
        ::dlclose(handle);
        return std::unexpected("TA " + name + " lacks an entry point or its head");
    }
    entry.head = *head;
    return std::make_shared<TaModule>(std::move(file), handle, entry);
}

TaModule::~TaModule()
{
    ::dlclose(handle_);
}

} // namespace emu::ta_host

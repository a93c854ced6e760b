#include "default_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace emu {
namespace {

// An unset variable and an empty one mean the same: not configured.
std::string environment_value(const char* name)
{
    const char* value = ::secure_getenv(name);
    return value ? std::string(value) : std::string();
}

std::string home_directory()
{
    std::string home = environment_value("HOME");
    if (!home.empty())
        return home;
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

} // namespace

std::string default_socket_path()
{
    uid_t uid = ::geteuid();
    if (uid == 0)
        return "/run/keystow-tee/socket";
    std::string runtime_dir = environment_value("XDG_RUNTIME_DIR");
    if (!runtime_dir.empty())
        return runtime_dir + "/keystow-tee/socket";
    return "/tmp/keystow-tee-" + std::to_string(uid) + "/socket";
}

std::string socket_path_from_environment()
{
    std::string configured = environment_value("KEYSTOW_TEE_SOCKET");
    return configured.empty() ? default_socket_path() : configured;
}

std::expected<std::string, std::string> default_state_dir()
{
    if (::geteuid() == 0)
        return std::string("/var/lib/keystow-tee");
    std::string state_home = environment_value("XDG_STATE_HOME");
    if (!state_home.empty())
        return state_home + "/keystow-tee";
    std::string home = home_directory();
    if (home.empty())
        return std::unexpected(
            std::string("no state directory: set XDG_STATE_HOME or HOME, or pass --state-dir"));
    return home + "/.local/state/keystow-tee";
}

} // namespace emu

#include "daemon_options.h"

#include <charconv>

namespace emu::daemon {

const char* const kDaemonUsage =
    "Usage: keystow-teed [OPTIONS]\n"
    "Runs the emulated secure world: the TEE Client API library's counterpart, hosting the\n"
    "counter and sealing trusted applications.\n"
    "\n"
    "  --socket PATH     listen here (default: $KEYSTOW_TEE_SOCKET, else\n"
    "                    /run/keystow-tee/socket as root, else\n"
    "                    $XDG_RUNTIME_DIR/keystow-tee/socket or /tmp/keystow-tee-UID/socket)\n"
    "  --state-dir DIR   secure storage (default: /var/lib/keystow-tee as root, else\n"
    "                    $XDG_STATE_HOME/keystow-tee or ~/.local/state/keystow-tee)\n"
    "  --ta-dir DIR      load the trusted applications (<uuid>.so) from DIR (default:\n"
    "                    lib/keystow-teed/ta beside the daemon's bin directory)\n"
    "  --plan FILE       inject the faults FILE describes (for tests)\n"
    "  --background      detach; exit 0 once the daemon listens\n"
    "  --pidfile FILE    write the daemon's process ID to FILE\n"
    "  --ready-fd N      write one byte to descriptor N once listening, then close it\n"
    "  --help            show this text\n"
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT, 1 on a failure, 2 on a usage or plan error,\n"
    "3 when another daemon already listens on the socket.\n";

std::expected<DaemonOptions, std::string> parse_daemon_options(const std::vector<std::string>& args)
{
    DaemonOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inline_value;
        if (size_t equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
            inline_value = name.substr(equals + 1);
            name.resize(equals);
        }
        auto value = [&]() -> std::expected<std::string, std::string> {
            if (inline_value)
                return *inline_value;
            if (i + 1 >= args.size())
                return std::unexpected(name + " needs a value");
            return args[++i];
        };
        auto store = [&](std::optional<std::string>& target) -> std::expected<void, std::string> {
            auto given = value();
            if (!given)
                return std::unexpected(given.error());
            if (given->empty())
                return std::unexpected(name + " needs a non-empty value");
            target = *given;
            return {};
        };
        std::expected<void, std::string> stored;
        if (name == "--socket") {
            stored = store(options.socket_path);
        } else if (name == "--state-dir") {
            stored = store(options.state_dir);
        } else if (name == "--ta-dir") {
            stored = store(options.ta_dir);
        } else if (name == "--plan") {
            stored = store(options.plan_file);
        } else if (name == "--pidfile") {
            stored = store(options.pidfile);
        } else if (name == "--ready-fd") {
            auto given = value();
            if (!given)
                return std::unexpected(given.error());
            int fd = -1;
            auto [end, error] = std::from_chars(given->data(), given->data() + given->size(), fd);
            if (given->empty() || error != std::errc() || end != given->data() + given->size() || fd < 0)
                return std::unexpected("--ready-fd needs a descriptor number, not '" + *given + "'");
            options.ready_fd = fd;
        } else if ((name == "--background" || name == "--help") && !inline_value) {
            (name == "--help" ? options.help : options.background) = true;
        } else {
            return std::unexpected("unknown argument '" + args[i] + "'");
        }
        if (!stored)
            return std::unexpected(stored.error());
    }
    return options;
}

} // namespace emu::daemon

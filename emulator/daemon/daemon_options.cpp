#include "daemon_options.h"

#include <base/try.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace emu::daemon {

const char* const DAEMON_USAGE =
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
    "  --background      detach; exit 0 once the daemon listens, which then logs to\n"
    "                    keystow-teed.log in the state directory (or to the journal\n"
    "                    a service manager gave it)\n"
    "  --pidfile FILE    write the daemon's process ID to FILE\n"
    "  --ready-fd N      write one byte to descriptor N once listening, then close it\n"
    "  --max-connections N\n"
    "                    serve at most N connections at once; tell more that the\n"
    "                    secure world is busy (default: 128, or fewer when the\n"
    "                    descriptor limit leaves no room for them)\n"
    "  --memory-budget SIZE\n"
    "                    memory all requests in flight may hold together, in bytes or\n"
    "                    with a K, M or G suffix; a request beyond it is answered\n"
    "                    TEEC_ERROR_OUT_OF_MEMORY (default: 512M)\n"
    "  --frame-timeout SECONDS\n"
    "                    drop a client whose message, once begun, has not arrived\n"
    "                    whole in this time, or that does not take its answer\n"
    "                    (default: 60)\n"
    "  --idle-timeout SECONDS\n"
    "                    drop a connection silent this long between calls (default: 600)\n"
    "  --help            show this text\n"
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT, 1 on a failure, 2 on a usage or plan error,\n"
    "3 when another daemon already listens on the socket.\n";

namespace {

// A whole decimal number of at least `minimum`, with an optional K, M or G suffix (powers of
// 1024) where `suffixes` allows one.
std::expected<uint64_t, std::string> parse_count(const std::string& name, const std::string& text,
                                                 uint64_t minimum, bool suffixes)
{
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    int shift = 0;
    if (suffixes && end != text.data() && end + 1 == text.data() + text.size()) {
        switch (*end) {
        case 'K':
            shift = 10;
            break;
        case 'M':
            shift = 20;
            break;
        case 'G':
            shift = 30;
            break;
        default:
            break;
        }
        if (shift)
            ++end;
    }
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        value > (UINT64_MAX >> shift) || (value << shift) < minimum)
        return std::unexpected(name + " needs a whole number of at least " + std::to_string(minimum) +
                               ", not '" + text + "'");
    return value << shift;
}

} // namespace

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
            std::string given = KEYSTOW_TRY(value());
            if (given.empty())
                return std::unexpected(name + " needs a non-empty value");
            target = std::move(given);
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
            const std::string given = KEYSTOW_TRY(value());
            int fd = -1;
            auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), fd);
            if (given.empty() || error != std::errc() || end != given.data() + given.size() || fd < 0)
                return std::unexpected("--ready-fd needs a descriptor number, not '" + given + "'");
            options.ready_fd = fd;
        } else if (name == "--max-connections" || name == "--memory-budget" || name == "--frame-timeout" ||
                   name == "--idle-timeout") {
            const std::string given = KEYSTOW_TRY(value());
            bool size = name == "--memory-budget";
            // Below 1 MiB is a forgotten suffix rather than a budget.
            const uint64_t count = KEYSTOW_TRY(parse_count(name, given, size ? uint64_t{1} << 20 : 1, size));
            if (name == "--max-connections") {
                options.limits.max_connections = static_cast<size_t>(std::min<uint64_t>(count, SIZE_MAX));
                options.max_connections_given = true;
            } else if (size) {
                options.limits.memory_budget = count;
            } else {
                // Beyond 34 years nobody waits; the cap keeps deadlines from overflowing.
                std::chrono::seconds seconds(
                    static_cast<int64_t>(std::min<uint64_t>(count, uint64_t{1} << 30)));
                (name == "--frame-timeout" ? options.limits.frame_timeout : options.limits.idle_timeout) =
                    seconds;
            }
        } else if ((name == "--background" || name == "--help") && !inline_value) {
            (name == "--help" ? options.help : options.background) = true;
        } else {
            return std::unexpected("unknown argument '" + args[i] + "'");
        }
        KEYSTOW_TRY(stored);
    }
    return options;
}

} // namespace emu::daemon

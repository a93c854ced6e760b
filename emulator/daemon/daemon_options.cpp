#include "daemon_options.h"

#include <base/try.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace emu::daemon {
namespace {

using Taken = std::expected<void, std::string>;

// A whole decimal number of at least `minimum`, with an optional K, M or G suffix (powers of
// 1024) where `suffixes` allows one.
std::expected<uint64_t, std::string> parse_count(const std::string& name, const std::string& text,
                                                 uint64_t minimum, bool suffixes)
{
    uint64_t value = 0;
    // Reading an unsigned value, from_chars accepts neither a sign nor leading blanks, so -1 and
    // +5 fail here. It stops at the first character that is no digit and leaves end there.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    int shift = 0;
    // A suffix is exactly one character after at least one digit. With 64M, end points at the M
    // and shift becomes 20; 64MB and a lone M do not get in here and fail the whole-text test
    // below.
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
        // Stepping over a known suffix lets end reach the end of the text; an unknown letter stays
        // in the way and is refused.
        if (shift)
            ++end;
    }
    // The limit is shifted down before the value is shifted up, so no high bits can be lost: with
    // G, a value above 17179869183 is refused. The minimum applies to the shifted result, so 1M
    // meets a minimum of 1048576.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        value > (UINT64_MAX >> shift) || (value << shift) < minimum)
        return std::unexpected(name + " needs a whole number of at least " + std::to_string(minimum) +
                               ", not '" + text + "'");
    return value << shift;
}

template <std::optional<std::string> DaemonOptions::*field>
Taken take_text(DaemonOptions& options, const std::string& name, const std::string& value)
{
    if (value.empty())
        return std::unexpected(name + " needs a non-empty value");
    options.*field = value;
    return {};
}

template <bool DaemonOptions::*field>
Taken take_flag(DaemonOptions& options, const std::string&, const std::string&)
{
    options.*field = true;
    return {};
}

Taken take_ready_fd(DaemonOptions& options, const std::string& name, const std::string& value)
{
    int fd = -1;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), fd);
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || fd < 0)
        return std::unexpected(name + " needs a descriptor number, not '" + value + "'");
    options.ready_fd = fd;
    return {};
}

Taken take_max_connections(DaemonOptions& options, const std::string& name, const std::string& value)
{
    const uint64_t count = KEYSTOW_TRY(parse_count(name, value, 1, false));
    options.limits.max_connections = static_cast<size_t>(std::min<uint64_t>(count, SIZE_MAX));
    options.max_connections_given = true;
    return {};
}

Taken take_memory_budget(DaemonOptions& options, const std::string& name, const std::string& value)
{
    // Below 1 MiB is a forgotten suffix rather than a budget.
    options.limits.memory_budget = KEYSTOW_TRY(parse_count(name, value, uint64_t{1} << 20, true));
    return {};
}

template <std::chrono::seconds DaemonLimits::*field>
Taken take_seconds(DaemonOptions& options, const std::string& name, const std::string& value)
{
    const uint64_t count = KEYSTOW_TRY(parse_count(name, value, 1, false));
    // Beyond 34 years nobody waits; the cap keeps deadlines from overflowing.
    options.limits.*field =
        std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(count, uint64_t{1} << 30)));
    return {};
}

struct Option {
    std::string_view name;
    std::string_view argument; // what the usage calls its value; empty for a flag, which takes none
    std::string_view help;     // its lines in the usage, '\n' between them
    Taken (*take)(DaemonOptions&, const std::string& name, const std::string& value);
};

// In the order the usage lists them.
constexpr Option OPTIONS[] = {
    {"--socket", "PATH",
     "listen here (default: $KEYSTOW_TEE_SOCKET, else\n"
     "/run/keystow-tee/socket as root, else\n"
     "$XDG_RUNTIME_DIR/keystow-tee/socket or /tmp/keystow-tee-UID/socket)",
     take_text<&DaemonOptions::socket_path>},
    {"--state-dir", "DIR",
     "secure storage (default: /var/lib/keystow-tee as root, else\n"
     "$XDG_STATE_HOME/keystow-tee or ~/.local/state/keystow-tee)",
     take_text<&DaemonOptions::state_dir>},
    {"--ta-dir", "DIR",
     "load the trusted applications (<uuid>.so) from DIR (default:\n"
     "lib/keystow-teed/ta beside the daemon's bin directory)",
     take_text<&DaemonOptions::ta_dir>},
    {"--plan", "FILE", "inject the faults FILE describes (for tests)", take_text<&DaemonOptions::plan_file>},
    {"--background", "",
     "detach; exit 0 once the daemon listens, which then logs to\n"
     "keystow-teed.log in the state directory (or to the journal\n"
     "a service manager gave it)",
     take_flag<&DaemonOptions::background>},
    {"--pidfile", "FILE", "write the daemon's process ID to FILE", take_text<&DaemonOptions::pidfile>},
    {"--ready-fd", "N", "write one byte to descriptor N once listening, then close it", take_ready_fd},
    {"--max-connections", "N",
     "serve at most N connections at once; tell more that the\n"
     "secure world is busy (default: 128, or fewer when the\n"
     "descriptor limit leaves no room for them)",
     take_max_connections},
    {"--memory-budget", "SIZE",
     "memory all requests in flight may hold together, in bytes or\n"
     "with a K, M or G suffix; a request beyond it is answered\n"
     "TEEC_ERROR_OUT_OF_MEMORY (default: 512M)",
     take_memory_budget},
    {"--frame-timeout", "SECONDS",
     "drop a client whose message, once begun, has not arrived\n"
     "whole in this time, or that does not take its answer\n"
     "(default: 60)",
     take_seconds<&DaemonLimits::frame_timeout>},
    {"--idle-timeout", "SECONDS", "drop a connection silent this long between calls (default: 600)",
     take_seconds<&DaemonLimits::idle_timeout>},
    {"--help", "", "show this text", take_flag<&DaemonOptions::help>},
};

constexpr std::string_view USAGE_HEAD =
    "Usage: keystow-teed [OPTIONS]\n"
    "Runs the emulated secure world: the TEE Client API library's counterpart, hosting the\n"
    "counter and sealing trusted applications.\n"
    "\n";
constexpr std::string_view USAGE_TAIL =
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT, 1 on a failure, 2 on a usage or plan error,\n"
    "3 when another daemon already listens on the socket.\n";

// The column where each option's help begins; an option too long to leave a gap before it
// has its help start on the next line.
constexpr size_t HELP_COLUMN = 20;

void append_option(std::string& usage, const Option& option)
{
    std::string label = "  " + std::string(option.name);
    if (!option.argument.empty())
        label += " " + std::string(option.argument);
    const std::string indent(HELP_COLUMN, ' ');
    if (label.size() < HELP_COLUMN - 1)
        usage += label + std::string(HELP_COLUMN - label.size(), ' ');
    else
        usage += label + "\n" + indent;
    for (char c : option.help)
        usage += c == '\n' ? "\n" + indent : std::string(1, c);
    usage += '\n';
}

const Option* find_option(std::string_view name)
{
    auto found = std::ranges::find(OPTIONS, name, &Option::name);
    return found == std::end(OPTIONS) ? nullptr : &*found;
}

} // namespace

std::string daemon_usage()
{
    std::string usage(USAGE_HEAD);
    for (const Option& option : OPTIONS)
        append_option(usage, option);
    usage += USAGE_TAIL;
    return usage;
}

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
        const Option* option = find_option(name);
        const bool takes_value = option && !option->argument.empty();
        if (!option || (!takes_value && inline_value))
            return std::unexpected("unknown argument '" + args[i] + "'");
        std::string value;
        if (takes_value) {
            if (inline_value)
                value = std::move(*inline_value);
            else if (i + 1 < args.size())
                value = args[++i];
            else
                return std::unexpected(name + " needs a value");
        }
        KEYSTOW_TRY(option->take(options, name, value));
    }
    return options;
}

} // namespace emu::daemon

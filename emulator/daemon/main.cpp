// keystow-teed: the emulated secure world's daemon.
#include "daemon_options.h"
#include "start_up.h"
#include "ta_host/host_log.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

using namespace emu::daemon;
using emu::log_line;

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = parse_daemon_options(args);
    if (!options) {
        log_line(options.error());
        std::fputs("Try 'keystow-teed --help'.\n", stderr);
        return EXIT_USAGE;
    }
    if (options->help) {
        std::fputs(daemon_usage().c_str(), stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : EXIT_FAILURE;
    }
    try {
        return run_daemon(*options);
    } catch (const std::exception& error) {
        log_line(std::string("fatal: ") + error.what());
        return EXIT_FAILURE;
    }
}

/*
 * Turns a command line into one subcommand run and an exit status. keystow_main checks the
 * arguments and passes them to dispatch, whose Outcome goes to finish_run with the error prefix. A
 * bad command line comes back from dispatch as a Failure, like a subcommand's own.
 */
#include "dispatch.h"

#include "commands.h"

#include <common/exit_status.h>
#include <common/output.h>
#include <common/utf8.h>

#include <fmt/format.h>

namespace keystow {

Outcome<> dispatch(const std::vector<std::string>& arguments)
{
    const std::string word = arguments.empty() ? "selftest" : arguments[0];
    // Null means the word came without a path, which only seal and unseal refuse. Further
    // arguments are not looked at: `seal a b` seals a.
    const std::string* path = arguments.size() >= 2 ? &arguments[1] : nullptr;

    if (word == "selftest")
        return cmd_selftest();
    if (word == "info")
        return cmd_info();
    if (word == "provision")
        return cmd_provision();
    if (word == "seal")
        return path ? cmd_seal(*path) : std::unexpected(Failure("seal 需要文件路径"));
    if (word == "unseal")
        return path ? cmd_unseal(*path) : std::unexpected(Failure("unseal 需要 blob 路径"));
    if (word == "rotate")
        return cmd_rotate();
    if (word == "zeroize")
        return cmd_zeroize();

    // Only an unknown word gets the usage line; a missing path yields just its Failure.
    KEYSTOW_TRY(common::print_stderr_text(USAGE_LINE));
    return std::unexpected(Failure(fmt::format("未知子命令: {}", word)));
}

int keystow_main(int argc, char** argv)
{
    // Every argument, the program name included, is checked before anything else happens.
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (!common::is_valid_utf8(argument))
            return common::report_stop(
                common::internal_stop(fmt::format("argument {} is not valid UTF-8", i)));
        // Index 0 is checked but not kept, so `keystow seal f` reaches dispatch as {"seal", "f"}.
        if (i > 0)
            arguments.emplace_back(argument);
    }

    return common::finish_run(dispatch(arguments), "ERROR: ", common::UnwritableErrorLine::Stop);
}

} // namespace keystow

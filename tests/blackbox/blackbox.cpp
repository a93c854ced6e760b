/*
 * Builds fault-plan rules, runs the programs against an emulated secure world and checks the order
 * in which they release what they opened. That order is judged in two ways: released_in_order
 * counts opens and closes in a recorded call trace, while in_order compares text positions in an
 * error output that also holds the trace. The second way needs a run made by
 * run_tracing_to_stderr, since only there do calls and diagnostics share one stream.
 */
#include "blackbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>

namespace blackbox {

std::string invoke_rule(const char* uuid, uint32_t command, const std::string& action)
{
    // The width of 4 counts the 0x prefix, so command 1 is written as 0x01.
    return fmt::format("invoke {} {:#04x} {}", uuid, command, action);
}

std::string open_rule(const char* uuid, const std::string& action)
{
    return fmt::format("open {} {}", uuid, action);
}

std::string fail(uint32_t code)
{
    // Gives only the action; invoke_rule or open_rule puts the call it applies to in front.
    return fmt::format("fail {:#x}", code);
}

std::string fail(uint32_t code, uint32_t origin)
{
    return fmt::format("fail {:#x} origin={}", code, origin);
}

std::string origin_ending(uint32_t origin)
{
    // The closing bracket is part of the text, so origin 0x1 cannot match the start of a longer
    // number.
    return fmt::format("origin {:#x})", origin);
}

RunResult keystow(const SecureWorld& world, std::vector<std::string> args, RunOptions options)
{
    options.args = std::move(args);
    auto env = world.env();
    // The world's variables are added after the caller's, which stay in place.
    options.env.insert(options.env.end(), env.begin(), env.end());
    return testsupport::run(KEYSTOW_BIN, options);
}

RunResult bumpcheck(const SecureWorld& world, std::vector<std::string> args, RunOptions options)
{
    options.args = std::move(args);
    auto env = world.env();
    options.env.insert(options.env.end(), env.begin(), env.end());
    return testsupport::run(BUMPCHECK_BIN, options);
}

// Sets the socket and the trace target itself instead of taking world.env(), so that the trace
// goes to the program's standard error.
RunResult run_tracing_to_stderr(const std::string& program, const SecureWorld& world,
                                std::vector<std::string> args, RunOptions options)
{
    options.args = std::move(args);
    options.env.emplace_back("KEYSTOW_TEE_SOCKET", world.socket_path());
    options.env.emplace_back("KEYSTOW_TEE_TRACE", "/dev/stderr");
    return testsupport::run(program, options);
}

namespace {

// Whether the session was closed, the context finalised and `diagnostic` written in the order
// `wanted` says (one of "closed", "finalised", "written", in that order of appearance).
::testing::AssertionResult in_order(const std::string& err, const std::string& diagnostic,
                                    const std::array<const char*, 3>& wanted)
{
    // Only the first occurrence of each text counts, so the check suits runs with one session and
    // one context.
    const std::map<std::string, size_t> at = {{"closed", err.find("TEEC_CloseSession")},
                                              {"finalised", err.find("TEEC_FinalizeContext")},
                                              {"written", err.find(diagnostic)}};
    // A missing step has to be caught here: npos is the largest position and would otherwise pass
    // for a step that came last.
    for (const auto& [step, position] : at)
        if (position == std::string::npos)
            return ::testing::AssertionFailure() << "nothing " << step << " in:\n" << err;
    if (!(at.at(wanted[0]) < at.at(wanted[1]) && at.at(wanted[1]) < at.at(wanted[2])))
        return ::testing::AssertionFailure()
               << "not " << wanted[0] << ", " << wanted[1] << ", then " << wanted[2] << ":\n"
               << err;
    return ::testing::AssertionSuccess();
}

} // namespace

::testing::AssertionResult written_after_release(const std::string& err, const std::string& diagnostic)
{
    return in_order(err, diagnostic, {"closed", "finalised", "written"});
}

::testing::AssertionResult written_before_release(const std::string& err, const std::string& diagnostic)
{
    return in_order(err, diagnostic, {"written", "closed", "finalised"});
}

// Splits at newlines and drops them. "a\nb" and "a\nb\n" both give two lines, "\n" gives one empty
// line, and an empty text gives none.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

::testing::AssertionResult released_in_order(const std::vector<std::string>& trace)
{
    int contexts = 0;
    int sessions = 0;
    for (size_t i = 0; i < trace.size(); ++i) {
        // The function name is the text up to the first space; a line without a space is taken
        // whole.
        const std::string call = trace[i].substr(0, trace[i].find(' '));
        // Failed opens are not counted, as they leave nothing to release.
        const bool succeeded = trace[i].find("result=0x00000000") != std::string::npos;
        if (call == "TEEC_InitializeContext") {
            contexts += succeeded;
        } else if (call == "TEEC_OpenSession") {
            sessions += succeeded;
        } else if (call == "TEEC_CloseSession") {
            --sessions;
        } else if (call == "TEEC_FinalizeContext") {
            // The count covers the sessions of all contexts together, so a session open on one
            // context also fails the finalising of another.
            if (sessions != 0)
                return ::testing::AssertionFailure() << "context finalised with a session open at call " << i;
            --contexts;
        }
    }
    // A surplus release fails as well, because it leaves a count of -1.
    if (sessions != 0 || contexts != 0)
        return ::testing::AssertionFailure()
               << sessions << " session(s) and " << contexts << " context(s) left open";
    return ::testing::AssertionSuccess();
}

// Counts the lines whose function name is exactly `function`. The space added to the prefix keeps
// a longer name with the same beginning from matching, and an empty `detail` accepts every call of
// that name.
size_t count_calls(const std::vector<std::string>& trace, const std::string& function,
                   const std::string& detail)
{
    return static_cast<size_t>(std::count_if(trace.begin(), trace.end(), [&](const std::string& line) {
        return line.rfind(function + " ", 0) == 0 || line == function
                   ? detail.empty() || line.find(detail) != std::string::npos
                   : false;
    }));
}

} // namespace blackbox

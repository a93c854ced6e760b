// Shared pieces of the black-box tests.
#pragma once

#include "harness.h"

#include <counter_ta_protocol.h>
#include <sealing_ta_protocol.h>
#include <tee_client_api.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace blackbox {

using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::SecureWorld;

inline constexpr const char* SEALING_UUID = SEALING_TA_UUID_TEXT;
inline constexpr const char* COUNTER_UUID = COUNTER_TA_UUID_TEXT;

inline const std::string USAGE =
    "用法: keystow [selftest|info|provision|seal <file>|unseal <file.blob>|rotate|zeroize]\n";

// Rules of a fault plan: "invoke <uuid> <command> <action>", "open <uuid> <action>", and the
// action that fails a call with `code` (from `origin`, for the calls that have one).
std::string invoke_rule(const char* uuid, uint32_t command, const std::string& action);
std::string open_rule(const char* uuid, const std::string& action);
std::string fail(uint32_t code);
std::string fail(uint32_t code, uint32_t origin);

// How an error line of the programs ends for a result from `origin`: "origin 0x4)".
std::string origin_ending(uint32_t origin);

RunResult keystow(const SecureWorld& world, std::vector<std::string> args, RunOptions options = {});
RunResult bumpcheck(const SecureWorld& world, std::vector<std::string> args = {}, RunOptions options = {});

// A run whose call trace goes to its own standard error, between the lines the program writes
// there, so that the order of releases and diagnostics shows in RunResult::err.
RunResult run_tracing_to_stderr(const std::string& program, const SecureWorld& world,
                                std::vector<std::string> args, RunOptions options = {});

// In such an error output: the session was closed and the context finalised before the text
// `diagnostic` was written.
::testing::AssertionResult written_after_release(const std::string& err, const std::string& diagnostic);
// ... or written before the session was closed and the context finalised.
::testing::AssertionResult written_before_release(const std::string& err, const std::string& diagnostic);

std::vector<std::string> lines_of(const std::string& text);

// In a call trace: every session opened was closed, each before the context it was opened on
// was finalised, and every context created was finalised.
::testing::AssertionResult released_in_order(const std::vector<std::string>& trace);

// How often a traced call with this function name and detail fragment happened.
size_t count_calls(const std::vector<std::string>& trace, const std::string& function,
                   const std::string& detail = "");

} // namespace blackbox

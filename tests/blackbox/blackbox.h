// Shared pieces of the black-box tests.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace blackbox {

using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::SecureWorld;

inline constexpr const char* SEALING_UUID = "3f7a1c92-5d84-4b6e-8f21-9c0d5e6b7a31";
inline constexpr const char* COUNTER_UUID = "0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10";

inline const std::string USAGE =
    "用法: keystow [selftest|info|provision|seal <file>|unseal <file.blob>|rotate|zeroize]\n";

RunResult keystow(const SecureWorld& world, std::vector<std::string> args, RunOptions options = {});
RunResult bumpcheck(const SecureWorld& world, std::vector<std::string> args = {}, RunOptions options = {});

std::vector<std::string> lines_of(const std::string& text);

// In a call trace: every session opened was closed, each before the context it was opened on
// was finalised, and every context created was finalised.
::testing::AssertionResult released_in_order(const std::vector<std::string>& trace);

// How often a traced call with this function name and detail fragment happened.
size_t count_calls(const std::vector<std::string>& trace, const std::string& function,
                   const std::string& detail = "");

} // namespace blackbox

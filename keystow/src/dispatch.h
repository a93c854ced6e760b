#pragma once

#include "outcome.h"

#include <string>
#include <vector>

namespace keystow {

inline constexpr std::string_view USAGE_LINE =
    "用法: keystow [selftest|info|provision|seal <file>|unseal <file.blob>|rotate|zeroize]\n";

// Picks the subcommand from the argument list (program name already dropped) and runs it.
// The word must match one of the seven exactly; "selftest" when there is none.
Outcome<> dispatch(const std::vector<std::string>& arguments);

// The whole run after start-up: argument checks, dispatch, the error line. Returns the exit
// status.
int keystow_main(int argc, char** argv);

} // namespace keystow

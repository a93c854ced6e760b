// The subcommands of keystow. Each returns success or a failure; none writes the error line
// or decides the exit status (the program's entry does).
#pragma once

#include "outcome.h"

#include <string>

namespace keystow {

Outcome<> cmd_selftest();
Outcome<> cmd_info();
Outcome<> cmd_provision();
Outcome<> cmd_seal(const std::string& path);
Outcome<> cmd_unseal(const std::string& path);
Outcome<> cmd_rotate();
Outcome<> cmd_zeroize();

} // namespace keystow

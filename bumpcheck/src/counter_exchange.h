#pragma once

#include <common/stop.h>
#include <tee/tee_error.h>

#include <expected>
#include <variant>

namespace bumpcheck {

// The returned value was not 42; the diagnostic was written before anything was released.
struct CheckFailed {};

using ExchangeFailure = std::variant<tee::TeeError, common::Stop, CheckFailed>;

// The one exchange with the counter TA: send 41, print the answer, check it is 42, print
// "ALL OK". Session and context are released, session first, before this returns.
std::expected<void, ExchangeFailure> run_exchange();

int bumpcheck_main();

} // namespace bumpcheck

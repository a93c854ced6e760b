#pragma once

#include <common/outcome.h>

namespace bumpcheck {

// The one exchange with the counter TA: send 41, print the answer, check it is 42, print
// "ALL OK". Session and context are released, session first, before this returns, also when
// it returns a stop (a wrong answer, unwritable output).
common::Outcome<> run_exchange();

int bumpcheck_main();

} // namespace bumpcheck

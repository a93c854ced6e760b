#pragma once

#include <common/outcome.h>

#include <string_view>

namespace common {

// The three ways a run of either program ends.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_REPORTED_FAILURE = 1; // one error line was written
inline constexpr int EXIT_INTERNAL_STOP = 101;  // a violated check or unwritable output

// What a program does when its error line cannot be written.
enum class UnwritableErrorLine {
    Stop,   // the write's own failure becomes the run's internal stop
    Ignore, // nothing is left to report it to: the run still ends with a reported failure
};

// The end of a run: success, a stop's diagnostic, or the error line (prefix, failure text,
// newline) on standard error. Returns the exit status.
int finish_run(const Outcome<>& outcome, std::string_view error_prefix, UnwritableErrorLine unwritable);

} // namespace common

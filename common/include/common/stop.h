// An internal stop: the run ends with exit status 101 and a diagnostic on standard error,
// after every resource on the way up has been released. It travels as a Failure, like any
// other, so that destructors still run in order; only the program's entry turns it into
// output and an exit status.
#pragma once

#include <common/outcome.h>

#include <source_location>
#include <string_view>

namespace common {

// A stop whose diagnostic names the place of the violated check and its message.
Failure internal_stop(std::string_view message, std::source_location where = std::source_location::current());

// Writes the diagnostic of a stop to standard error and flushes standard output (both
// best-effort: nothing is left to report a failure to), unless it was reported already.
// Returns EXIT_INTERNAL_STOP.
int report_stop(const Failure& stop);

// Reports a stop where it happens, before anything is released; the stop returned still
// ends the run, without a second diagnostic.
Failure report_stop_now(const Failure& stop);

} // namespace common

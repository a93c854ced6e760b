/*
 * Maps a run's outcome to its exit status, reporting a stop or writing an error line on the way.
 */
#include <common/exit_status.h>
#include <common/output.h>
#include <common/stop.h>

#include <string>

namespace common {

int finish_run(const Outcome<>& outcome, std::string_view error_prefix, UnwritableErrorLine unwritable)
{
    if (outcome)
        return EXIT_OK;
    // Tested before the line is built, since a stop's diagnostic carries no error prefix.
    if (outcome.error().is_stop())
        return report_stop(outcome.error());
    const std::string line = std::string(error_prefix) + outcome.error().text() + "\n";
    if (unwritable == UnwritableErrorLine::Ignore) {
        (void)write_stderr_raw(line);
        return EXIT_REPORTED_FAILURE;
    }
    // A closed standard error (EBADF) counts as written and still ends with 1; a reported write
    // error ends with 101.
    if (auto printed = print_stderr_text(line); !printed)
        return report_stop(printed.error());
    return EXIT_REPORTED_FAILURE;
}

} // namespace common

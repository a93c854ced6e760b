/*
 * Builds internal stops and writes their diagnostics; the reported flag carried in the Failure
 * keeps a diagnostic from being written twice.
 */
#include <common/exit_status.h>
#include <common/output.h>
#include <common/stop.h>

#include <fmt/format.h>

namespace common {

Failure internal_stop(std::string_view message, std::source_location where)
{
    return Failure::stop(fmt::format("internal stop at {}:{}: {}", where.file_name(), where.line(), message));
}

// Standard output is flushed first, so lines still buffered precede the diagnostic.
int report_stop(const Failure& stop)
{
    (void)flush_stdout();
    if (!stop.is_reported())
        (void)write_stderr_raw(stop.text() + "\n");
    return EXIT_INTERNAL_STOP;
}

Failure report_stop_now(const Failure& stop)
{
    report_stop(stop);
    return stop.reported();
}

} // namespace common

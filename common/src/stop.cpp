#include <common/exit_status.h>
#include <common/output.h>
#include <common/stop.h>

#include <fmt/format.h>

namespace common {

Failure internal_stop(std::string_view message, std::source_location where)
{
    return Failure::stop(fmt::format("internal stop at {}:{}: {}", where.file_name(), where.line(), message));
}

int report_stop(const Failure& stop)
{
    (void)flush_stdout();
    (void)write_stderr_raw(stop.text() + "\n");
    return EXIT_INTERNAL_STOP;
}

} // namespace common

/*
 * Assembles the prefixed line in memory before writing it; a failed write is silently dropped.
 */
#include "host_log.h"

#include <unistd.h>

#include <string>

namespace emu {

void log_line(std::string_view text)
{
    std::string line = "keystow-teed: ";
    line.append(text);
    line += '\n';
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

} // namespace emu

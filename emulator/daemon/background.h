// --background: the daemon detaches, and its starter learns whether it came up.
#pragma once

#include <base/unique_fd.h>

#include <expected>
#include <string>

namespace emu::daemon {

// Forks. The parent never returns: it exits 0 once the child reports that it listens
// (by writing a byte to the returned descriptor), else with the child's exit status (1 if
// the child ended otherwise). The child returns the descriptor, in a session of its own with
// standard input and output on /dev/null, and every other descriptor it inherited closed but
// standard error and `keep` (-1: none). Standard error stays the starter's until the daemon
// listens (background_log.h), so that the starter sees why a start failed.
std::expected<base::UniqueFd, std::string> detach_into_background(int keep);

// Writes the one byte that says "listening" and closes the descriptor.
void report_listening(base::UniqueFd& fd);

} // namespace emu::daemon

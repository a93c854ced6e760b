// Where a daemon started with --background writes its log once it listens: it lets go of its
// starter's terminal and pipes, so that `keystow-teed --background 2>&1 | tee log` ends when
// the start does. Start-up failures are still the starter's to see.
#pragma once

#include <expected>
#include <string>

namespace emu::daemon {

// The log in the state directory, and where it goes once it has grown past LOG_KEPT_BYTES at
// a start (replacing an earlier one): the log never holds more than two starts' worth.
inline constexpr const char* LOG_FILE_NAME = "keystow-teed.log";
inline constexpr const char* OLD_LOG_FILE_NAME = "keystow-teed.log.old";
inline constexpr long LOG_KEPT_BYTES = 1L << 20;

// Whether standard error is the journal stream a service manager gave the daemon
// (JOURNAL_STREAM names its device and inode): the log then stays there.
bool stderr_is_journal();

// Makes the log file in the state directory (open as state_fd; created 0600, appended to)
// standard error.
std::expected<void, std::string> log_to_state_directory(int state_fd);

} // namespace emu::daemon

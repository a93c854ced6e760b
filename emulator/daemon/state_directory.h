// The daemon's state directory, checked as sshd's strict modes check a user's files before
// trusting them: the device-unique secret and the TAs' storage are adopted only from a
// directory into which nobody but the daemon's user can have put anything.
//
// The start is refused, with a message naming the entry, for the directory or anything in it
// that belongs to another user; for a directory others may write (group or other write
// permission), since whatever it holds may have been planted; and for an entry that is not
// what the daemon keeps under its name: a symbolic link, a FIFO or a directory where the
// hardware key, a TA's object or a temporary belongs, anything but a directory where `ta`,
// `ta/<uuid>` or an earlier release's folder belongs. A directory that others may enter or a
// file of the daemon's that others may read is restricted (0700, 0600) and said so: that let
// nobody plant anything. Entries of other names are not the daemon's: it never reads them,
// but refuses them too when another user owns them or may write them, and refuses to
// restrict a directory others can reach while it holds them (it is then no directory of the
// daemon's own).
//
// Everything is checked through descriptors (openat with O_NOFOLLOW, fstat), never by path,
// so no entry can be swapped between its check and its use.
#pragma once

#include <base/unique_fd.h>

#include <expected>
#include <filesystem>
#include <string>

namespace emu::daemon {

// Creates the directory (0700; missing parents with the default mode) if it does not exist,
// checks it and what it holds, and returns a descriptor of it. Nothing is repaired unless
// everything passes.
std::expected<base::UniqueFd, std::string> open_state_directory(const std::filesystem::path& dir);

} // namespace emu::daemon

// The temporary files of a file replacement: their names, and the removal of those that
// killed runs left behind.
//
// A temporary is named ".keystow-<target>.<run>": <target> is 16 hex digits naming the target's
// file name (its 64-bit FNV-1a hash), <run> 8 random hex digits. The name is 34 characters
// whatever the target's name, so it fits wherever that name does: the target's name may be as
// long as a file name can be, and the temporary's path is never longer than the directory's
// path and those 34 characters, because everything is done relative to the directory.
// Temporaries named ".<target name>.tmp-<16 hex digits>", as earlier releases of keystow and
// keystow-teed made them, are still recognised, so that the ones their killed runs left are
// removed too.
#pragma once

#include <string>
#include <string_view>

namespace base {

// A fresh name for a temporary of the file named `target_name` (a file name, no directory).
std::string temporary_name_for(std::string_view target_name);

// Whether the directory entry `entry` is named as a temporary of `target_name`.
bool is_temporary_of(std::string_view entry, std::string_view target_name);

// Removes, from the directory open as `directory_fd`, the temporaries of `target_name` that are
// certainly abandoned: named for this target, a regular file of this user, last written before
// this run began, and not locked (a writer holds the lock on its temporary until it is renamed
// or removed; the kernel drops the lock of a killed one). Best-effort: a file that cannot be
// checked is left alone.
void remove_abandoned_temporaries(int directory_fd, std::string_view target_name);

} // namespace base

// Crash-safe whole-file replacement: whenever the process or the machine stops, the target is
// its old content or its new one, never a mix.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace base {

// Writes `bytes` to a temporary file created exclusively beside `path` (with `mode`, before the
// umask; see temporary_files.h for its name), fsyncs it, renames it over `path` and fsyncs the
// directory. On failure the temporary is removed. The temporary stays locked until it is
// renamed, so that no other run takes it for abandoned. After the replacement, temporaries of
// the same target that killed runs left are removed (only those certainly abandoned).
//
// Success means the new content is durable, so a failed fsync of the directory is a failure
// too, although the target already holds the new content then: until the directory is on
// disk, a crash may bring the old content back. The directory is opened for reading before
// anything is written, which that fsync and the sweep need.
//
// The failure is an errno value.
std::expected<void, int> replace_file(const std::string& path, std::span<const uint8_t> bytes,
                                      mode_t mode = 0666);

// The same, for the file `name` in the directory open (for reading) as `directory_fd`.
std::expected<void, int> replace_file_at(int directory_fd, const std::string& name,
                                         std::span<const uint8_t> bytes, mode_t mode = 0666);

} // namespace base

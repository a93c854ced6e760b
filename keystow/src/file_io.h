// Whole-file reads and crash-safe whole-file replacement. Errors are errno values; the
// caller puts them into its own text.
#pragma once

#include "byte_buffer.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace keystow {

// The whole content of `path`. More than `max_size` bytes is EFBIG, known without ever holding
// more than `max_size` bytes: from the size of a regular file, or after reading max_size + 1
// bytes from anything else (a device, a FIFO, a file that grows).
std::expected<ByteBuffer, int> read_whole_file(const std::string& path, size_t max_size);

// Writes `bytes` to a temporary file created exclusively beside `path` (mode 0666 before the
// umask), fsyncs it and renames it over `path`, then fsyncs the directory. An existing file
// at `path` is therefore either left whole or replaced whole; on failure the temporary is
// removed. The temporary stays locked until it is renamed, so that no other run takes it for
// abandoned. After a replacement, temporary files that killed runs left for the same `path`
// are removed (only those certainly abandoned: see temporary_files.h).
std::expected<void, int> replace_file(const std::string& path, std::span<const uint8_t> bytes);

} // namespace keystow

// Whole-file reads and crash-safe whole-file replacement. Errors are errno values; the
// caller puts them into its own text.
#pragma once

#include "byte_buffer.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace keystow {

std::expected<ByteBuffer, int> read_whole_file(const std::string& path);

// Writes `bytes` to a temporary file created exclusively beside `path` (mode 0666 before the
// umask), fsyncs it and renames it over `path`, then fsyncs the directory. An existing file
// at `path` is therefore either left whole or replaced whole; on failure the temporary is
// removed. After a replacement, temporary files that killed runs left for the same `path`
// are removed (only those certainly abandoned: see file_io.cpp).
std::expected<void, int> replace_file(const std::string& path, std::span<const uint8_t> bytes);

} // namespace keystow

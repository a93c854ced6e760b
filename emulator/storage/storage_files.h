// The secure world's storage on disk: files replaced and removed crash-safely (a reader sees
// the old content or the new one, never a torn mix, whenever the process or the machine
// stops), and the private directories that hold them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace emu {

struct FileError {
    int error_number = 0; // errno of the failing call
    std::string text;     // "<what> <path>: <description> (os error N)"
};

// base::replace_file for the secure world's storage, with the failure in the storage's own
// text.
std::expected<void, FileError> write_file_atomically(const std::filesystem::path& path,
                                                     std::span<const uint8_t> bytes, mode_t mode = 0600);
// Removes `path` and makes the removal durable (an fsync of its directory): until that fsync
// succeeds, a crash may bring the file back, so its failure is a failure too.
std::expected<void, FileError> remove_file_durably(const std::filesystem::path& path);

// Creates `dir` with mode 0700 if it is missing. An existing directory must belong to this
// user; group or other access bits are removed (and the repair reported in `repaired`).
std::expected<void, FileError> ensure_private_directory(const std::filesystem::path& dir,
                                                        bool* repaired = nullptr);

} // namespace emu

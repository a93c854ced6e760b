// The secure world's hardware unique key: 32 random bytes made on the first start and kept
// in <state>/hardware_unique_key (0600). It never leaves the daemon except into its TAs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace emu::daemon {

// Loads the key from the state directory `state_fd` (checked by open_state_directory; `shown`
// names it in messages) into `key`, creating it first if the file does not exist. The file is
// opened relative to the directory and never through a symbolic link. A file of the wrong size
// is an error, never replaced: TAs' sealed data depends on the key.
std::expected<void, std::string> load_or_create_hardware_key(int state_fd, const std::filesystem::path& shown,
                                                             std::array<uint8_t, 32>& key);

} // namespace emu::daemon

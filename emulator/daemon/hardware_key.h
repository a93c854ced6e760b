// The secure world's hardware unique key: 32 random bytes made on the first start and kept
// in <state>/hardware_unique_key (0600). It never leaves the daemon except into its TAs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace emu::daemon {

// Loads the key into `key`, creating it first if the file does not exist. A file of the wrong
// size is an error, never replaced: TAs' sealed data depends on the key.
std::expected<void, std::string> load_or_create_hardware_key(const std::filesystem::path& state_dir,
                                                             std::array<uint8_t, 32>& key);

} // namespace emu::daemon

// The TAs of the emulated secure world: modules named <uuid>.so in one directory, as a TEE
// keeps <uuid>.ta files, each hosted with private storage of its own.
#pragma once

#include "ta_contract.h"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace emu::ta_host {

// Loads every <uuid>.so in `dir` (other files are ignored). The directory must exist and
// belong to root or the daemon's user; a module that cannot be loaded, or whose UUID is not
// its name, is an error.
std::expected<std::vector<TaDescriptor>, std::string> load_ta_directory(const std::filesystem::path& dir,
                                                                        const TaEnvironment& env);

// lib/keystow-teed/ta beside the directory of the running daemon (its bin directory, or its
// folder in a build tree).
std::filesystem::path default_ta_dir();

} // namespace emu::ta_host

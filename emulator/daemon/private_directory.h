// The socket's directory: created 0700, or tightened to 0700 when looser (it holds nothing
// the daemon reads; the state directory is checked strictly instead, state_directory.h).
// Tightening is refused for a directory that also holds files that are not the daemon's, so
// that --socket /tmp/s can never lock other users or services out of a shared directory.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace emu::daemon {

// `ours` tells whether an entry name is one the daemon puts there. Missing parents are
// created (with the default mode). The result tells whether the mode was tightened.
std::expected<bool, std::string> prepare_private_directory(const std::filesystem::path& dir,
                                                           const std::function<bool(std::string_view)>& ours);

} // namespace emu::daemon

// Where the emulated secure world lives when nobody says otherwise. The client library and the
// daemon both take the socket path from here, so they meet without configuration.
#pragma once

#include <expected>
#include <string>

namespace emu {

// The daemon's socket when KEYSTOW_TEE_SOCKET is not set:
//   root:       /run/keystow-tee/socket
//   otherwise:  $XDG_RUNTIME_DIR/keystow-tee/socket, or /tmp/keystow-tee-<uid>/socket
std::string default_socket_path();

// KEYSTOW_TEE_SOCKET when set and not empty, else default_socket_path(). Read with
// secure_getenv, so a set-user-ID client ignores the caller's environment.
std::string socket_path_from_environment();

// The daemon's state directory when --state-dir is not given:
//   root:       /var/lib/keystow-tee
//   otherwise:  $XDG_STATE_HOME/keystow-tee, or $HOME/.local/state/keystow-tee
// An error when neither XDG_STATE_HOME nor a home directory is known.
std::expected<std::string, std::string> default_state_dir();

} // namespace emu

// A connection from the client library to the daemon, checked and past its handshake.
#pragma once

#include "protocol/socket_reader.h"
#include "protocol/wire_protocol.h"

#include <base/unique_fd.h>

#include <expected>
#include <memory>
#include <string>

namespace emu::client {

struct DaemonLink {
    base::UniqueFd fd;
    std::unique_ptr<wire::SocketReader> reader;
};

enum class LinkFailure {
    Unreachable,     // no socket, nobody listening, or the path does not fit a socket address
    ForeignPeer,     // the listener runs as neither root nor this user
    HandshakeFailed, // the peer does not speak this protocol (or its version)
    Refused,         // the daemon answered the handshake with a result code (TEEC_ERROR_BUSY
                     // when it serves as many connections as it may)
};

struct LinkError {
    LinkFailure kind = LinkFailure::Unreachable;
    uint32_t result = 0; // for Refused
};

// Connects (close-on-exec), checks the peer's user with SO_PEERCRED, and runs the handshake
// with a bounded wait, so that a listener that never answers cannot hang the caller.
std::expected<DaemonLink, LinkError> connect_to_daemon(const std::string& socket_path,
                                                       wire::HelloPurpose purpose);

} // namespace emu::client

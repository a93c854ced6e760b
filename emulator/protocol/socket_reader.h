// Reads frames from a connected socket, buffering small fields and reading large payloads
// straight into their destination.
#pragma once

#include "wire_protocol.h"

#include <array>

namespace emu::wire {

class SocketReader final : public ByteSource {
public:
    explicit SocketReader(int fd) : fd_(fd) {}
    std::expected<void, WireError> read_exact(std::span<uint8_t> out) override;

private:
    // One recv, retried on EINTR: bytes read, 0 at end of input.
    std::expected<size_t, WireError> receive(uint8_t* into, size_t size);

    int fd_;
    std::array<uint8_t, 4096> buffer_{};
    size_t begin_ = 0;
    size_t end_ = 0;
};

} // namespace emu::wire

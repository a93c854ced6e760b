// Reads frames from a connected socket, buffering small fields and reading large payloads
// straight into their destination.
#pragma once

#include "wire_protocol.h"

#include <array>
#include <chrono>
#include <optional>

namespace emu::wire {

class SocketReader final : public ByteSource {
public:
    explicit SocketReader(int fd) : fd_(fd) {}
    std::expected<void, WireError> read_exact(std::span<uint8_t> out) override;

    // Waits up to `timeout` for the next byte: true when there is one to read (or the peer
    // has gone, which the next read reports), false when the time ran out first.
    std::expected<bool, WireError> wait_for_input(std::chrono::milliseconds timeout);
    // From now on a read that is not done by `deadline` fails with TimedOut, however the
    // peer trickles its bytes; nullopt waits as long as the peer takes.
    void set_deadline(std::optional<Deadline> deadline) { deadline_ = deadline; }

private:
    // One recv, retried on EINTR: bytes read, 0 at end of input.
    std::expected<size_t, WireError> receive(uint8_t* into, size_t size);

    int fd_;
    std::optional<Deadline> deadline_;
    std::array<uint8_t, 4096> buffer_{};
    size_t begin_ = 0;
    size_t end_ = 0;
};

} // namespace emu::wire

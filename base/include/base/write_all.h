#pragma once

#include <cstdint>
#include <expected>
#include <span>

namespace base {

// Writes every byte of `bytes` to `fd`, through interrupted calls and short writes. The
// failure is the errno value of the write that failed (EIO for one that wrote nothing).
std::expected<void, int> write_all(int fd, std::span<const uint8_t> bytes);

} // namespace base

// The memory that references of the shared transport live in: an anonymous memfd, filled and
// read with pread/pwrite. The kernel copies between the file and the callers' buffers; neither
// side maps it, so neither pays a page fault per 4 KiB for memory it maps afresh.
#pragma once

#include "common/unique_fd.h"

#include <cstdint>
#include <expected>
#include <span>

namespace emu::wire {

// A memfd holding a copy of `bytes`. The error is an errno value.
std::expected<UniqueFd, int> share_copy_of(std::span<const uint8_t> bytes);

// A memfd of `size` bytes, all zero, for the other side to write into.
std::expected<UniqueFd, int> share_space(uint64_t size);

// Whether `fd` is shared memory (a memfd or another tmpfs file, which never blocks a reader)
// of at least `size` bytes. Anything else a peer sends is refused: a pipe, a socket or a file
// on a slow filesystem could stall the thread that reads it.
bool is_shared_memory(int fd, uint64_t size);

// out.size() bytes from the start of `fd`; a short file is EIO.
std::expected<void, int> read_shared(int fd, std::span<uint8_t> out);

// `bytes` to the start of `fd`.
std::expected<void, int> write_shared(int fd, std::span<const uint8_t> bytes);

} // namespace emu::wire

// The largest inputs keystow reads. A longer one is refused (EFBIG) as soon as it shows, so
// that an endless or huge input costs a bounded amount of memory instead of all of it.
//
// Seal sends the plaintext and receives its blob in one invocation of the sealing TA, unseal
// the other way round, so both memory references travel together. The emulated secure world
// carries at most 256 MiB less 4 KiB of them per invocation (its frame cap less room for the
// fixed fields); a device's TEE is bounded by 32-bit reference sizes, which is more. keystow
// keeps to the smaller bound on every build, which also bounds its own memory: the input, the
// output and the library's copy of each.
#pragma once

#include "sealing_ta_interface.h"

#include <cstddef>

namespace keystow {

inline constexpr size_t MAX_INVOCATION_BYTES = (size_t{256} << 20) - 4096;
// A plaintext this long and its blob fill one invocation exactly.
inline constexpr size_t MAX_PLAINTEXT_SIZE = (MAX_INVOCATION_BYTES - BLOB_OVERHEAD) / 2;
// The blob of the longest plaintext: no longer blob was ever sealed.
inline constexpr size_t MAX_BLOB_SIZE = MAX_PLAINTEXT_SIZE + BLOB_OVERHEAD;

static_assert(MAX_PLAINTEXT_SIZE + MAX_BLOB_SIZE <= MAX_INVOCATION_BYTES);

} // namespace keystow

#pragma once

#include "sealing_ta_interface.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace keystow {

inline constexpr std::string_view SELFTEST_PLAINTEXT = "the quick brown fox jumps over the lazy dog";
// The blob byte the tamper check flips (bit 0): the first ciphertext byte, past the header
// bytes the client checks.
inline constexpr size_t TAMPER_INDEX = BLOB_CIPHERTEXT_OFFSET;

// "  bitmap = 0b.....  [seal=. unseal=. match=. tamper_rej=. rollback_rej=.]\n"
std::string format_bitmap_line(uint64_t bitmap);

} // namespace keystow

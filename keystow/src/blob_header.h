#pragma once

#include "seal_error.h"

#include <cstdint>
#include <expected>
#include <span>

namespace keystow {

// Checks the header of a blob the TA has just returned and takes its counter. The checks run
// in a fixed order and the first that fails decides: length, magic, version, algorithm,
// flags. It does not touch the TEE.
std::expected<uint64_t, SealError> parse_blob_header(std::span<const uint8_t> blob);

} // namespace keystow

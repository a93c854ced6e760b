// The host's primitives over the OS and OpenSSL: the random source and HKDF-SHA256.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace emu::internal_api {

enum class CryptoError {
    Internal,             // the library or the OS failed; nothing can be concluded about the data
    AuthenticationFailed, // the tag does not match: altered data, or another key
};

// Fills `out` from getrandom(2), blocking until the kernel's pool is ready.
std::expected<void, CryptoError> fill_random(std::span<uint8_t> out);

// HKDF-SHA256 of `key` (no salt) with `label` as the info string; `out.size()` bytes.
std::expected<void, CryptoError> derive_hkdf_sha256(std::span<const uint8_t> key, std::string_view label,
                                                    std::span<uint8_t> out);

} // namespace emu::internal_api

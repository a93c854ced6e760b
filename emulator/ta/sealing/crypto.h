// The TA's cryptographic primitives over OpenSSL: the OS random source, HKDF-SHA256 and
// AES-256-GCM with a 12-byte nonce and a 16-byte tag.
#pragma once

#include "secret.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace emu::sealing {

inline constexpr size_t GCM_NONCE_SIZE = 12;
inline constexpr size_t GCM_TAG_SIZE = 16;

enum class CryptoError {
    Internal,             // the library or the OS failed; nothing can be concluded about the data
    AuthenticationFailed, // the tag does not match: altered data, or another key
};

// Fills `out` from getrandom(2), blocking until the kernel's pool is ready.
std::expected<void, CryptoError> fill_random(std::span<uint8_t> out);

// HKDF-SHA256 of `key` with `label` as the info string; `out.size()` bytes.
std::expected<void, CryptoError> derive_hkdf_sha256(std::span<const uint8_t> key,
                                                    std::string_view label,
                                                    std::span<uint8_t> out);

// Encrypts `plaintext` into `ciphertext` (same size, not overlapping) and authenticates it
// together with `aad`.
std::expected<void, CryptoError> gcm_encrypt(const Key256& key,
                                             std::span<const uint8_t, GCM_NONCE_SIZE> nonce,
                                             std::span<const uint8_t> aad,
                                             std::span<const uint8_t> plaintext,
                                             std::span<uint8_t> ciphertext,
                                             std::span<uint8_t, GCM_TAG_SIZE> tag);

// Decrypts `ciphertext` into `plaintext` (same size, not overlapping). Unless the result is
// success, `plaintext` is wiped: unauthenticated bytes never reach the caller.
std::expected<void, CryptoError> gcm_decrypt(const Key256& key,
                                             std::span<const uint8_t, GCM_NONCE_SIZE> nonce,
                                             std::span<const uint8_t> aad,
                                             std::span<const uint8_t> ciphertext,
                                             std::span<const uint8_t, GCM_TAG_SIZE> tag,
                                             std::span<uint8_t> plaintext);

} // namespace emu::sealing

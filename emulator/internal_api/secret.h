// Secret bytes that are wiped when they go: keys, and the plaintext of stored objects.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace emu::internal_api {

// Fixed-size secret. Move-only, so a key has one owner; the moved-from object is wiped too.
template <size_t N>
class Secret {
public:
    Secret() = default; // all zero
    ~Secret() { wipe(); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    Secret& operator=(Secret&& other) noexcept
    {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }

    std::span<uint8_t, N> bytes() { return bytes_; }
    std::span<const uint8_t, N> bytes() const { return bytes_; }

private:
    void wipe() { OPENSSL_cleanse(bytes_.data(), N); }

    std::array<uint8_t, N> bytes_{};
};

inline constexpr size_t KEY_SIZE = 32; // AES-256
using Key256 = Secret<KEY_SIZE>;

// Variable-size secret bytes, wiped on destruction. Moving hands the buffer over whole.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t size) : bytes_(size) {}
    explicit SecretBytes(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&&) noexcept = default;
    SecretBytes& operator=(SecretBytes&& other) noexcept
    {
        if (this != &other) {
            OPENSSL_cleanse(bytes_.data(), bytes_.size());
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }

    std::span<uint8_t> bytes() { return bytes_; }
    std::span<const uint8_t> bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

} // namespace emu::internal_api

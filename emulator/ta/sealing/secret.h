// Fixed-size secret bytes that are wiped when they go. Move-only, so a key has one owner; the
// moved-from object is wiped too.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace emu::sealing {

template <size_t N>
class Secret {
public:
    Secret() = default; // all zero
    ~Secret() { OPENSSL_cleanse(bytes_.data(), N); }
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

} // namespace emu::sealing

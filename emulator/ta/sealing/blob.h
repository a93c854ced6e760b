// The sealed blob, as this TA writes it (n = plaintext length, n + 52 bytes in all):
//
//   [0,4)     "KSTW"
//   [4]       version 1
//   [5]       algorithm 1 (AES-256-GCM, the 24-byte header as associated data)
//   [6,8)     flags, 0
//   [8,16)    dev_tag of the device that sealed it
//   [16,24)   counter, big-endian, unique per device
//   [24,36)   nonce, from the OS random source
//   [36,36+n) ciphertext
//   [36+n,52+n) GCM tag
//
// The header is authenticated, so neither its device tag nor its counter can be changed
// without the tag failing.
#pragma once

#include "crypto.h"
#include "secret.h"

#include <array>
#include <cstdint>
#include <expected>
#include <span>

namespace emu::sealing {

using DevTag = std::array<uint8_t, 8>;

enum class BlobError {
    Malformed,   // too short, wrong size, or a header this TA does not write
    OtherDevice, // sealed on a device with another dev_tag
    RolledBack,  // counter below the watermark (seal_floor)
    NeverIssued, // counter above any this device has issued: forged
    Forged,      // authentication failed: altered, or sealed under another key
    Internal,    // the crypto library or the random source failed
};

// Which blobs an unseal accepts: this device's, with seal_floor <= counter <= accepted.
struct BlobPolicy {
    DevTag dev_tag{};
    uint64_t seal_floor = 0;
    uint64_t accepted = 0;
};

// Seals `plaintext` into `blob`, which must be exactly plaintext.size() + 52 bytes.
std::expected<void, BlobError> seal_blob(const Key256& key, const DevTag& dev_tag,
                                         uint64_t counter, std::span<const uint8_t> plaintext,
                                         std::span<uint8_t> blob);

// Checks `blob` against `policy` and the key, and writes its plaintext into `plaintext`, which
// must be exactly blob.size() - 52 bytes. On any failure `plaintext` is left wiped.
std::expected<void, BlobError> open_blob(const Key256& key, const BlobPolicy& policy,
                                         std::span<const uint8_t> blob,
                                         std::span<uint8_t> plaintext);

} // namespace emu::sealing

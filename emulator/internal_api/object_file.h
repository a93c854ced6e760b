// The file of one persistent object: "KSTO", version 1, three zero bytes, a fresh 12-byte
// nonce, the AES-256-GCM ciphertext of the object's data and a 16-byte tag. The associated
// data is the 8-byte header, the TA's UUID (16 bytes, big-endian fields) and the object ID,
// so a file renamed to another object, or copied into another TA's folder, fails to open.
#pragma once

#include "openssl_crypto.h"
#include "secret.h"

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace emu::internal_api {

inline constexpr size_t OBJECT_FILE_OVERHEAD = 8 + 12 + 16;

// Whose object a file is.
struct ObjectName {
    std::span<const uint8_t, 16> ta_uuid;
    std::span<const uint8_t> object_id;
};

std::expected<std::vector<uint8_t>, CryptoError> seal_object_file(const Key256& key, const ObjectName& name,
                                                                  std::span<const uint8_t> data);

// AuthenticationFailed for any file this key did not seal under this name, including a
// truncated one or another format.
std::expected<SecretBytes, CryptoError> open_object_file(const Key256& key, const ObjectName& name,
                                                         std::span<const uint8_t> file);

} // namespace emu::internal_api

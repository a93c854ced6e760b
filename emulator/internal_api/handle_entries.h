// What a TA's object and operation handles stand for.
#pragma once

#include "aes_gcm.h"
#include "open_objects.h"
#include "secret.h"

#include <tee_internal_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace emu::internal_api {

class ObjectStore;

// Key material of up to 256 bits; size 0 while there is none.
struct KeyMaterial {
    Secret<32> bytes;
    size_t size = 0;

    std::span<const uint8_t> value() const { return bytes.bytes().first(size); }
};

// A transient TEE_TYPE_AES object.
struct TransientKey {
    uint32_t max_bits = 0;
    KeyMaterial key; // populated once, by TEE_PopulateTransientObject
};

// An open handle on a persistent data object: the object's data as it was read when the
// handle was opened (or created), and the handle's read position in it.
struct PersistentObject {
    std::vector<uint8_t> id;
    uint32_t flags = 0; // the TEE_DATA_FLAG_* it was opened with
    SecretBytes data;
    size_t position = 0;
    OpenObjects::Claim claim;
    std::shared_ptr<ObjectStore> store; // the storage it is in: a delete goes there
};

// A TEE_ALG_AES_GCM operation. `cipher` is set between TEE_AEInit and the final call: the
// operation's active state.
struct AeOperation {
    uint32_t mode = TEE_MODE_ENCRYPT;
    uint32_t max_key_bits = 0;
    KeyMaterial key; // a copy: the key object may be freed once it is set
    std::optional<AesGcm> cipher;
    size_t tag_size = 0;          // bytes, fixed by TEE_AEInit
    bool payload_started = false; // since TEE_AEInit: no more associated data
    void* heap_share = nullptr;   // its part of a limited TA heap (HostHooks::heap_limit)
};

} // namespace emu::internal_api

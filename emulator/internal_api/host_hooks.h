// Hooks for tests that host a TA in their own process: they watch or disturb the TA from
// inside a call, where no client could. Empty by default; the daemon never sets them.
#pragma once

#include <tee_internal_api.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace emu::internal_api {

// What an operation handle takes from an OP-TEE 4.10 TA's heap (ARM32): the handle and its
// one-block buffer, as plaintexts that much under the free heap showed.
inline constexpr size_t OPERATION_HEAP_SHARE = 96;

struct HostHooks {
    // Called when TEE_AEDecryptFinal has checked a tag, with what it is about to return to
    // the TA (TEE_SUCCESS or TEE_ERROR_MAC_INVALID).
    std::function<void(TEE_Result)> decrypt_final;
    // TEE_Malloc answers null where an instance's live blocks would come to more than this:
    // a TA's heap as small as OP-TEE makes it (TA_DATA_SIZE), which the emulator otherwise
    // does not hold a TA to. Under such a limit every operation also takes
    // OPERATION_HEAP_SHARE bytes of it while it lives, and TEE_AllocateOperation fails with
    // TEE_ERROR_OUT_OF_MEMORY where they do not fit, as OP-TEE's libutee allocates its
    // operation handles from the TA's heap.
    size_t heap_limit = SIZE_MAX;
    // Memory references count as the client's shared memory, which it can read and change
    // during the call, as OP-TEE maps them into the TA: TEE_CheckMemoryAccessRights refuses
    // them without TEE_MEMORY_ACCESS_ANY_OWNER. Otherwise they are what the daemon makes of
    // them, copies no client reaches until the call is over.
    bool memrefs_shared = false;
};

// The hooks in force.
const HostHooks& host_hooks();

// Puts `hooks` in force for its lifetime, then the ones before. Only while no TA runs.
class ScopedHostHooks {
public:
    explicit ScopedHostHooks(HostHooks hooks);
    ~ScopedHostHooks();
    ScopedHostHooks(const ScopedHostHooks&) = delete;
    ScopedHostHooks& operator=(const ScopedHostHooks&) = delete;

private:
    HostHooks previous_;
};

} // namespace emu::internal_api

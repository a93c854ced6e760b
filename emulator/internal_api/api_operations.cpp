// Operations: allocated for AES-GCM in one direction, keyed from a transient AES object;
// under a limited heap (host_hooks.h), each takes its share of it as on OP-TEE.
#include "api_support.h"
#include "gp_values.h"
#include "host_hooks.h"

#include <cstring>

using namespace emu::internal_api;

extern "C" {

TEE_Result TEE_AllocateOperation(TEE_OperationHandle* operation, uint32_t algorithm, uint32_t mode,
                                 uint32_t maxKeySize)
{
    InstanceResources& instance = current_instance(__func__);
    if (!operation)
        panic(TEE_ERROR_BAD_PARAMETERS, "TEE_AllocateOperation without a handle to fill");
    *operation = TEE_HANDLE_NULL;
    // The caller's handle is already null at this point and is set again only once the entry has
    // been added, so every error return leaves it null.
    if (algorithm != TEE_ALG_AES_GCM || (mode != TEE_MODE_ENCRYPT && mode != TEE_MODE_DECRYPT) ||
        !valid_aes_bits(maxKeySize))
        return TEE_ERROR_NOT_SUPPORTED;
    void* heap_share = nullptr;
    // SIZE_MAX stands for no limit, and then no share is taken and the pointer stays null.
    // Otherwise the share comes from TEE_Malloc, so it counts against the same limit as the TA's
    // own blocks.
    if (host_hooks().heap_limit != SIZE_MAX) {
        heap_share = TEE_Malloc(OPERATION_HEAP_SHARE, TEE_MALLOC_FILL_ZERO);
        if (!heap_share)
            return TEE_ERROR_OUT_OF_MEMORY;
    }
    TEE_Result res = returning_out_of_memory([&] {
        AeOperation op;
        op.mode = mode;
        op.max_key_bits = maxKeySize;
        op.heap_share = heap_share;
        *operation = to_handle<TEE_OperationHandle>(instance.handles.add(std::move(op)));
        return TEE_SUCCESS;
    });
    // The operation was not stored, so nothing else would release the share. Without a limit it is
    // null, which TEE_Free ignores.
    if (res != TEE_SUCCESS)
        TEE_Free(heap_share);
    return res;
}

void TEE_FreeOperation(TEE_OperationHandle operation)
{
    InstanceResources& instance = current_instance(__func__);
    if (operation == TEE_HANDLE_NULL)
        return;
    // The pointer is read before the erase because it is stored in the entry that the erase
    // destroys.
    void* heap_share = live<AeOperation>(instance, operation, "TEE_FreeOperation of no operation").heap_share;
    instance.handles.erase(handle_value(operation));
    TEE_Free(heap_share);
}

TEE_Result TEE_SetOperationKey(TEE_OperationHandle operation, TEE_ObjectHandle key)
{
    InstanceResources& instance = current_instance(__func__);
    auto& op = live<AeOperation>(instance, operation, "TEE_SetOperationKey of no operation");
    // The key can change only between messages; the final calls end the active state by taking the
    // cipher out.
    if (op.cipher)
        panic(TEE_ERROR_BAD_STATE, "TEE_SetOperationKey while the operation is active");
    // A null key clears the operation's key, after which TEE_AEInit panics until another is set.
    if (key == TEE_HANDLE_NULL) {
        op.key = KeyMaterial{};
        return TEE_SUCCESS;
    }
    if (instance.handles.find<PersistentObject>(handle_value(key)))
        panic(TEE_ERROR_BAD_PARAMETERS, "a data object is no AES key");
    auto& source = live<TransientKey>(instance, key, "TEE_SetOperationKey with no key object");
    if (source.key.size == 0)
        panic(TEE_ERROR_BAD_STATE, "TEE_SetOperationKey with an empty key object");
    // The limit is an upper bound: a 16-byte key (128 bits) fits an operation allocated for 256
    // and runs as AES-128, while a 32-byte key in a 128-bit operation panics.
    if (source.key.size * 8 > op.max_key_bits)
        panic(TEE_ERROR_BAD_PARAMETERS, "a key larger than the operation allows");
    // The operation keeps its own copy of the key, so it does not depend on the key object
    // afterwards.
    std::memcpy(op.key.bytes.bytes().data(), source.key.bytes.bytes().data(), source.key.size);
    op.key.size = source.key.size;
    return TEE_SUCCESS;
}

} // extern "C"

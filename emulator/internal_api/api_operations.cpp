// Operations: allocated for AES-GCM in one direction, keyed from a transient AES object.
#include "api_support.h"
#include "gp_values.h"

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
    if (algorithm != TEE_ALG_AES_GCM || (mode != TEE_MODE_ENCRYPT && mode != TEE_MODE_DECRYPT) ||
        !valid_aes_bits(maxKeySize))
        return TEE_ERROR_NOT_SUPPORTED;
    return returning_out_of_memory([&] {
        AeOperation op;
        op.mode = mode;
        op.max_key_bits = maxKeySize;
        *operation = to_handle<TEE_OperationHandle>(instance.handles.add(std::move(op)));
        return TEE_SUCCESS;
    });
}

void TEE_FreeOperation(TEE_OperationHandle operation)
{
    InstanceResources& instance = current_instance(__func__);
    if (operation == TEE_HANDLE_NULL)
        return;
    live<AeOperation>(instance, operation, "TEE_FreeOperation of no operation");
    instance.handles.erase(handle_value(operation));
}

TEE_Result TEE_SetOperationKey(TEE_OperationHandle operation, TEE_ObjectHandle key)
{
    InstanceResources& instance = current_instance(__func__);
    auto& op = live<AeOperation>(instance, operation, "TEE_SetOperationKey of no operation");
    if (op.cipher)
        panic(TEE_ERROR_BAD_STATE, "TEE_SetOperationKey while the operation is active");
    if (key == TEE_HANDLE_NULL) {
        op.key = KeyMaterial{};
        return TEE_SUCCESS;
    }
    if (instance.handles.find<PersistentObject>(handle_value(key)))
        panic(TEE_ERROR_BAD_PARAMETERS, "a data object is no AES key");
    auto& source = live<TransientKey>(instance, key, "TEE_SetOperationKey with no key object");
    if (source.key.size == 0)
        panic(TEE_ERROR_BAD_STATE, "TEE_SetOperationKey with an empty key object");
    if (source.key.size * 8 > op.max_key_bits)
        panic(TEE_ERROR_BAD_PARAMETERS, "a key larger than the operation allows");
    std::memcpy(op.key.bytes.bytes().data(), source.key.bytes.bytes().data(), source.key.size);
    op.key.size = source.key.size;
    return TEE_SUCCESS;
}

} // extern "C"

// What transient and persistent object handles share: their information, and closing them.
#include "api_support.h"
#include "gp_values.h"

#include <variant>

using namespace emu::internal_api;

namespace {

// Sizes are in bits: a 32-byte key reports 256. An object with no key yet reports size 0 and lacks
// the initialized flag, while its maximum size is still filled in.
TEE_ObjectInfo info_of(const TransientKey& key)
{
    TEE_ObjectInfo info{};
    info.objectType = TEE_TYPE_AES;
    info.objectSize = static_cast<uint32_t>(key.key.size * 8);
    info.maxObjectSize = key.max_bits;
    info.objectUsage = USAGE_ALL;
    info.handleFlags = key.key.size != 0 ? HANDLE_FLAG_INITIALIZED : 0;
    return info;
}

// Data size and position are in bytes. The two key size fields stay 0 from the value
// initialization, and the flags kept in the object are merged into the handle flags.
TEE_ObjectInfo info_of(const PersistentObject& object)
{
    TEE_ObjectInfo info{};
    info.objectType = TEE_TYPE_DATA;
    info.objectUsage = USAGE_ALL;
    info.dataSize = object.data.size();
    info.dataPosition = object.position;
    info.handleFlags = HANDLE_FLAG_PERSISTENT | HANDLE_FLAG_INITIALIZED | object.flags;
    return info;
}

// False for an unknown handle and for an operation. Whatever else the variant holds counts as an
// object, so TEE_GetObjectInfo1 relies on there being just two such alternatives: a third would
// make its std::get throw.
bool is_object(const HandleEntry* entry)
{
    return entry && !std::holds_alternative<AeOperation>(*entry);
}

} // namespace

extern "C" {

TEE_Result TEE_GetObjectInfo1(TEE_ObjectHandle object, TEE_ObjectInfo* objectInfo)
{
    InstanceResources& instance = current_instance(__func__);
    HandleEntry* entry = instance.handles.find_any(handle_value(object));
    if (!is_object(entry))
        panic(TEE_ERROR_BAD_PARAMETERS, "TEE_GetObjectInfo1 of no object");
    if (!objectInfo)
        panic(TEE_ERROR_BAD_PARAMETERS, "TEE_GetObjectInfo1 into null");
    *objectInfo = std::holds_alternative<TransientKey>(*entry) ? info_of(std::get<TransientKey>(*entry))
                                                               : info_of(std::get<PersistentObject>(*entry));
    return TEE_SUCCESS;
}

void TEE_CloseObject(TEE_ObjectHandle object)
{
    InstanceResources& instance = current_instance(__func__);
    if (object == TEE_HANDLE_NULL)
        return;
    // Refusing operations here also protects their heap share, which TEE_FreeOperation gives back
    // and a plain erase would not.
    if (!is_object(instance.handles.find_any(handle_value(object))))
        panic(TEE_ERROR_BAD_PARAMETERS, "TEE_CloseObject of no object");
    instance.handles.erase(handle_value(object));
}

} // extern "C"

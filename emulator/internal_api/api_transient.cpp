// Transient objects: AES keys, allocated empty and populated once from a secret value.
#include "api_support.h"
#include "gp_values.h"

#include <cstring>

using namespace emu::internal_api;

extern "C" {

TEE_Result TEE_AllocateTransientObject(TEE_ObjectType objectType, uint32_t maxObjectSize,
                                       TEE_ObjectHandle* object)
{
    InstanceResources& instance = current_instance(__func__);
    if (!object)
        panic(TEE_ERROR_BAD_PARAMETERS, "TEE_AllocateTransientObject without a handle to fill");
    *object = TEE_HANDLE_NULL;
    // An unsupported type or size is reported, not punished with a panic. It also limits max_bits
    // to 128, 192 or 256, which the copy in TEE_PopulateTransientObject relies on.
    if (objectType != TEE_TYPE_AES || !valid_aes_bits(maxObjectSize))
        return TEE_ERROR_NOT_SUPPORTED;
    return returning_out_of_memory([&] {
        uintptr_t handle = instance.handles.add(TransientKey{maxObjectSize, {}});
        *object = to_handle<TEE_ObjectHandle>(handle);
        return TEE_SUCCESS;
    });
}

void TEE_FreeTransientObject(TEE_ObjectHandle object)
{
    InstanceResources& instance = current_instance(__func__);
    if (object == TEE_HANDLE_NULL)
        return;
    // Called only for its check: the handle of a persistent object or an operation panics here
    // instead of being erased.
    live<TransientKey>(instance, object, "TEE_FreeTransientObject of no transient object");
    instance.handles.erase(handle_value(object));
}

void TEE_InitRefAttribute(TEE_Attribute* attr, uint32_t attributeID, const void* buffer, size_t length)
{
    current_instance(__func__);
    if (!attr)
        panic(TEE_ERROR_BAD_PARAMETERS, "TEE_InitRefAttribute of null");
    if (attributeID & ATTR_FLAG_VALUE)
        panic(TEE_ERROR_BAD_PARAMETERS, "TEE_InitRefAttribute with a value attribute's ID");
    attr->attributeID = attributeID;
    // Only the pointer is stored, so the buffer must stay valid until the attribute has been used.
    // The const_cast fits the field's type; TEE_PopulateTransientObject only reads through it.
    attr->content.ref.buffer = const_cast<void*>(buffer);
    attr->content.ref.length = length;
}

TEE_Result TEE_PopulateTransientObject(TEE_ObjectHandle object, const TEE_Attribute* attrs,
                                       uint32_t attrCount)
{
    InstanceResources& instance = current_instance(__func__);
    auto& key = live<TransientKey>(instance, object, "TEE_PopulateTransientObject of no transient object");
    // A non-zero size is the only mark of a populated key.
    if (key.key.size != 0)
        panic(TEE_ERROR_BAD_STATE, "TEE_PopulateTransientObject of a populated object");
    // The count stands in for a byte size, since only zero or non-zero matters to the check.
    require_buffer(attrs, attrCount, "TEE_PopulateTransientObject with null attributes");

    const TEE_Attribute* secret = nullptr;
    // Every attribute is checked before the key is touched, so a refused list leaves it empty.
    for (uint32_t i = 0; i < attrCount; ++i) {
        if (attrs[i].attributeID != TEE_ATTR_SECRET_VALUE)
            panic(TEE_ERROR_BAD_PARAMETERS, "an attribute an AES key does not have");
        if (secret)
            panic(TEE_ERROR_BAD_PARAMETERS, "the secret value twice");
        secret = &attrs[i];
    }
    if (!secret)
        panic(TEE_ERROR_BAD_PARAMETERS, "an AES key without its secret value");
    size_t length = secret->content.ref.length;
    require_buffer(secret->content.ref.buffer, length, "a secret value at null");
    // An object of 128 bits takes at most 16 bytes. As max_bits is at most 256, this also keeps
    // the copy within the 32-byte key and `length * 8` within uint32_t.
    if (length > key.max_bits / 8)
        panic(TEE_ERROR_BAD_PARAMETERS, "a secret value larger than the object allows");
    // 20 bytes in a 256-bit object are 160 bits and are refused, as is an empty value; 16 bytes
    // are accepted there, since the maximum need not be reached.
    if (!valid_aes_bits(static_cast<uint32_t>(length * 8)))
        return TEE_ERROR_BAD_PARAMETERS; // the object stays empty
    std::memcpy(key.key.bytes.bytes().data(), secret->content.ref.buffer, length);
    // Set after the copy, as this is what makes the object populated.
    key.key.size = length;
    return TEE_SUCCESS;
}

} // extern "C"

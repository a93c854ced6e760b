// Persistent data objects in the TA's private storage: created whole with their data, opened,
// read and deleted.
#include "api_support.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

using namespace emu::internal_api;

namespace {

// The flags an open handle can carry. TEE_DATA_FLAG_OVERWRITE is left out because it concerns only
// the creating write: opening with it panics, and creation strips it before the claim.
constexpr uint32_t ACCESS_AND_SHARE = TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE |
                                      TEE_DATA_FLAG_ACCESS_WRITE_META | TEE_DATA_FLAG_SHARE_READ |
                                      TEE_DATA_FLAG_SHARE_WRITE;

std::span<const uint8_t> object_id(const void* id, size_t length)
{
    // An empty ID would name the TA's folder itself.
    if (length == 0 || length > TEE_OBJECT_ID_MAX_LEN)
        panic(TEE_ERROR_BAD_PARAMETERS, "an object ID of 0 or more than 64 bytes");
    // The length is at least 1 by now, so a null pointer always panics here.
    require_buffer(id, length, "an object ID at null");
    return {static_cast<const uint8_t*>(id), length};
}

// The storage `storage_id` names, if this instance has it. Replay-protected storage
// (TEE_STORAGE_PRIVATE_RPMB) is missing unless one is attached to the private one, as in an
// OP-TEE built without it.
std::shared_ptr<ObjectStore> storage(InstanceResources& instance, uint32_t storage_id)
{
    // The result is shared ownership: an open object keeps its own reference, so its store
    // outlives the call that looked it up.
    if (!instance.store)
        return nullptr;
    if (storage_id == TEE_STORAGE_PRIVATE)
        return instance.store;
    if (storage_id == TEE_STORAGE_PRIVATE_RPMB)
        return instance.store->replay_protected();
    return nullptr;
}

} // namespace

extern "C" {

TEE_Result TEE_OpenPersistentObject(uint32_t storageID, const void* objectID, size_t objectIDLen,
                                    uint32_t flags, TEE_ObjectHandle* object)
{
    InstanceResources& instance = current_instance(__func__);
    if (!object)
        panic(TEE_ERROR_BAD_PARAMETERS, "TEE_OpenPersistentObject without a handle to fill");
    *object = TEE_HANDLE_NULL;
    // Misuse panics, while a storage ID this instance lacks is an ordinary result, so the argument
    // checks all come before the lookup.
    if (flags & ~ACCESS_AND_SHARE)
        panic(TEE_ERROR_BAD_PARAMETERS, "TEE_OpenPersistentObject with unknown flags");
    std::span<const uint8_t> id = object_id(objectID, objectIDLen);
    std::shared_ptr<ObjectStore> store = storage(instance, storageID);
    if (!store)
        return TEE_ERROR_ITEM_NOT_FOUND;
    return returning_out_of_memory([&]() -> TEE_Result {
        // The claim is taken before the read and later moved into the entry, so the handle holds
        // it until it is erased. If the read fails, the local claim is destroyed on return.
        auto claim = store->claim(id, flags);
        if (!claim)
            return claim.error();
        // The whole object is read and authenticated now. TEE_ReadObjectData serves this copy and
        // does not go back to the file, so a later replacement does not show through an open
        // handle.
        auto data = store->read(id);
        if (!data)
            return data.error();
        // The last step that can throw. `*object` is set only after it, so every error result
        // leaves the caller with TEE_HANDLE_NULL.
        uintptr_t handle = instance.handles.add(
            PersistentObject{{id.begin(), id.end()}, flags, std::move(*data), 0, std::move(*claim), store});
        *object = to_handle<TEE_ObjectHandle>(handle);
        return TEE_SUCCESS;
    });
}

TEE_Result TEE_CreatePersistentObject(uint32_t storageID, const void* objectID, size_t objectIDLen,
                                      uint32_t flags, TEE_ObjectHandle attributes, const void* initialData,
                                      size_t initialDataLen, TEE_ObjectHandle* object)
{
    InstanceResources& instance = current_instance(__func__);
    // A null `object` is allowed here, unlike in TEE_OpenPersistentObject: the object is then
    // created and no handle stays open.
    if (object)
        *object = TEE_HANDLE_NULL;
    if (flags & ~(ACCESS_AND_SHARE | TEE_DATA_FLAG_OVERWRITE))
        panic(TEE_ERROR_BAD_PARAMETERS, "TEE_CreatePersistentObject with unknown flags");
    std::span<const uint8_t> id = object_id(objectID, objectIDLen);
    require_buffer(initialData, initialDataLen, "initial data at null");
    std::span<const uint8_t> data(static_cast<const uint8_t*>(initialData), initialDataLen);
    if (attributes != TEE_HANDLE_NULL) {
        // find_any accepts a live entry of whatever type, so operations have to be ruled out by
        // hand. A stale or forged handle panics; a real object gets the milder
        // TEE_ERROR_NOT_SUPPORTED.
        HandleEntry* entry = instance.handles.find_any(handle_value(attributes));
        if (!entry || std::holds_alternative<AeOperation>(*entry))
            panic(TEE_ERROR_BAD_PARAMETERS, "attributes from no object");
        return TEE_ERROR_NOT_SUPPORTED; // data objects only
    }
    std::shared_ptr<ObjectStore> store = storage(instance, storageID);
    if (!store)
        return TEE_ERROR_ITEM_NOT_FOUND;
    return returning_out_of_memory([&]() -> TEE_Result {
        // With READ | OVERWRITE, `access` is READ alone: that is what the claim and the handle
        // record, and OVERWRITE reaches only store->write().
        uint32_t access = flags & ACCESS_AND_SHARE;
        // Held across the write even when no handle is wanted, since the local claim lives until
        // this lambda returns.
        auto claim = store->claim(id, access);
        if (!claim)
            return claim.error();
        // All that can run out of memory happens before the object is written: once it is,
        // the call succeeds.
        std::optional<uintptr_t> handle;
        std::optional<PersistentObject> opened;
        if (object) {
            // Reserving makes the table node now, and `opened` copies the ID and the data now.
            // What remains after the write is a move into a slot that already exists.
            handle = instance.handles.reserve();
            opened.emplace(PersistentObject{
                {id.begin(), id.end()}, access, SecretBytes(data), 0, std::move(*claim), store});
        }
        // Without TEE_DATA_FLAG_OVERWRITE an existing object makes this TEE_ERROR_ACCESS_CONFLICT
        // and stays untouched.
        TEE_Result written = store->write(id, data, (flags & TEE_DATA_FLAG_OVERWRITE) != 0);
        if (written != TEE_SUCCESS) {
            // Frees the reserved slot, which would otherwise stay in the table without an entry.
            // `opened` was not handed over, so its claim goes with it on return.
            if (handle)
                instance.handles.erase(*handle);
            return written;
        }
        if (handle) {
            // fill() is noexcept, so no failure can be reported for an object that is already
            // stored.
            instance.handles.fill(*handle, std::move(*opened));
            *object = to_handle<TEE_ObjectHandle>(*handle);
        }
        return TEE_SUCCESS;
    });
}

TEE_Result TEE_ReadObjectData(TEE_ObjectHandle object, void* buffer, size_t size, size_t* count)
{
    InstanceResources& instance = current_instance(__func__);
    auto& opened = live<PersistentObject>(instance, object, "TEE_ReadObjectData of no persistent object");
    if (!(opened.flags & TEE_DATA_FLAG_ACCESS_READ))
        panic(TEE_ERROR_ACCESS_CONFLICT, "TEE_ReadObjectData without read access");
    if (!count)
        panic(TEE_ERROR_BAD_PARAMETERS, "TEE_ReadObjectData without a count to fill");
    require_buffer(buffer, size, "TEE_ReadObjectData into null");
    // With 10 bytes of data, position 8 and size 5, `rest` is 2 bytes: 2 are copied and the
    // position becomes 10. The next call finds `rest` empty and returns success with a count of 0,
    // which is how the end of the data shows.
    std::span<const uint8_t> rest =
        opened.data.bytes().subspan(std::min(opened.position, opened.data.size()));
    size_t n = std::min(size, rest.size());
    // An empty read may come with a null buffer, which memcpy must not be given even for 0 bytes.
    if (n != 0)
        std::memcpy(buffer, rest.data(), n);
    opened.position += n;
    *count = n;
    return TEE_SUCCESS;
}

TEE_Result TEE_CloseAndDeletePersistentObject1(TEE_ObjectHandle object)
{
    InstanceResources& instance = current_instance(__func__);
    // A null handle is a no-op; any other value that is not a live persistent object panics.
    if (object == TEE_HANDLE_NULL)
        return TEE_SUCCESS;
    auto& opened = live<PersistentObject>(instance, object, "deleting no persistent object");
    if (!(opened.flags & TEE_DATA_FLAG_ACCESS_WRITE_META))
        panic(TEE_ERROR_ACCESS_CONFLICT, "deleting an object opened without write-meta access");
    // `opened` refers into the handle table, so its store and ID must be used before the erase
    // below destroys the entry and its claim. `removed` is a plain value and outlives it.
    TEE_Result removed = panicking_on_failure([&] { return opened.store->remove(opened.id); });
    // The handle is closed whatever happened: the TA may open the object again and retry.
    instance.handles.erase(handle_value(object));
    // Already gone (another program removed the file) is as good as deleted.
    return removed == TEE_SUCCESS || removed == TEE_ERROR_ITEM_NOT_FOUND ? TEE_SUCCESS
                                                                         : TEE_ERROR_STORAGE_NOT_AVAILABLE;
}

} // extern "C"

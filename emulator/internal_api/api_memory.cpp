// Memory and instance data: TEE_Malloc and TEE_Free on the instance's own heap, and the
// byte functions.
#include "api_support.h"
#include "host_hooks.h"

#include <cstring>

using namespace emu::internal_api;

namespace {

constexpr uint32_t KNOWN_HINTS = TEE_MALLOC_NO_FILL | TEE_MALLOC_NO_SHARE;

} // namespace

extern "C" {

void TEE_SetInstanceData(const void* instanceData)
{
    current_instance(__func__).instance_data = instanceData;
}

const void* TEE_GetInstanceData(void)
{
    return current_instance(__func__).instance_data;
}

void* TEE_Malloc(size_t size, uint32_t hint)
{
    InstanceResources& instance = current_instance(__func__);
    // Every block comes zero-filled: TEE_MALLOC_NO_FILL allows that. An unknown hint is
    // refused as OP-TEE refuses it, and TEE_MALLOC_NO_FILL alone panics there, so here too:
    // a TA that asks for it would pass every test and fail on the device.
    if ((hint & ~KNOWN_HINTS) != 0)
        return nullptr;
    if (hint == TEE_MALLOC_NO_FILL)
        panic(TEE_ERROR_BAD_PARAMETERS, "TEE_Malloc with TEE_MALLOC_NO_FILL alone (OP-TEE panics)");
    size_t limit = host_hooks().heap_limit;
    if (instance.heap.live_bytes() > limit || size > limit - instance.heap.live_bytes())
        return nullptr;
    return instance.heap.allocate(size);
}

void TEE_Free(void* buffer)
{
    InstanceResources& instance = current_instance(__func__);
    if (buffer && !instance.heap.release(buffer))
        panic(TEE_ERROR_BAD_PARAMETERS, "TEE_Free of a block that TEE_Malloc did not give");
}

// What the emulator knows of the TA's memory is the current call's memory references; any
// other buffer is taken for the TA's own (its heap, stack or data), since the TA runs inside
// the daemon's address space and nothing there is a client's.
TEE_Result TEE_CheckMemoryAccessRights(uint32_t accessFlags, void* buffer, size_t size)
{
    InstanceResources& instance = current_instance(__func__);
    if (size == 0)
        return TEE_SUCCESS;
    auto begin = reinterpret_cast<uintptr_t>(buffer);
    if (!buffer || begin > UINTPTR_MAX - size)
        return TEE_ERROR_ACCESS_DENIED;
    for (const CallMemref& memref : instance.memrefs) {
        auto start = reinterpret_cast<uintptr_t>(memref.begin);
        if (memref.size == 0 || begin >= start + memref.size || start >= begin + size)
            continue;
        if ((accessFlags & TEE_MEMORY_ACCESS_WRITE) && !memref.writable)
            return TEE_ERROR_ACCESS_DENIED;
        if (!(accessFlags & TEE_MEMORY_ACCESS_ANY_OWNER) && host_hooks().memrefs_shared)
            return TEE_ERROR_ACCESS_DENIED;
    }
    return TEE_SUCCESS;
}

void TEE_MemMove(void* dest, const void* src, size_t size)
{
    current_instance(__func__);
    if (size == 0)
        return;
    require_buffer(dest, size, "TEE_MemMove to null");
    require_buffer(src, size, "TEE_MemMove from null");
    std::memmove(dest, src, size);
}

int32_t TEE_MemCompare(const void* buffer1, const void* buffer2, size_t size)
{
    current_instance(__func__);
    if (size == 0)
        return 0;
    require_buffer(buffer1, size, "TEE_MemCompare of null");
    require_buffer(buffer2, size, "TEE_MemCompare of null");
    // Every byte is read and no branch depends on the data, so the time taken says nothing
    // about where the buffers differ (TAs compare MACs and secrets with this). Walking
    // backwards, each difference replaces the one found before: the first one wins.
    auto* left = static_cast<const volatile uint8_t*>(buffer1);
    auto* right = static_cast<const volatile uint8_t*>(buffer2);
    int32_t result = 0;
    for (size_t i = size; i-- > 0;) {
        int32_t difference = int32_t{left[i]} - int32_t{right[i]};
        // All ones when the bytes differ, else zero.
        uint32_t bits = static_cast<uint32_t>(difference) | static_cast<uint32_t>(-difference);
        int32_t differs = -static_cast<int32_t>(bits >> 31);
        result = (result & ~differs) | (difference & differs);
    }
    // The sign alone, still without a branch.
    return (result > 0) - (result < 0);
}

void TEE_MemFill(void* buff, uint32_t x, size_t size)
{
    current_instance(__func__);
    if (size == 0)
        return;
    require_buffer(buff, size, "TEE_MemFill of null");
    std::memset(buff, static_cast<uint8_t>(x), size);
}

} // extern "C"

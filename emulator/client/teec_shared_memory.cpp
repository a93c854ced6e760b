// TEEC_AllocateSharedMemory, TEEC_RegisterSharedMemory and TEEC_ReleaseSharedMemory.
//
// This secure world has no memory of its own to share: a registered or allocated block is
// copied in and out on each call that references it, exactly like temporary memory.
#include "api_guard.h"
#include "call_trace.h"
#include "teec_state.h"

#include <new>

namespace {

bool valid_flags(uint32_t flags)
{
    return flags != 0 && (flags & ~(TEEC_MEM_INPUT | TEEC_MEM_OUTPUT)) == 0;
}

TEEC_Result allocate(TEEC_Context* context, TEEC_SharedMemory* memory)
{
    if (!context || !context->imp || !memory || !valid_flags(memory->flags))
        return TEEC_ERROR_BAD_PARAMETERS;
    memory->imp = nullptr;
    if (memory->size > TEEC_CONFIG_SHAREDMEM_MAX_SIZE)
        return TEEC_ERROR_OUT_OF_MEMORY;
    auto state = std::make_unique<teec_shm_imp>();
    // One byte at least, so that a block of size 0 still has an address of its own.
    state->allocated.reset(new (std::nothrow) uint8_t[memory->size ? memory->size : 1]());
    if (!state->allocated)
        return TEEC_ERROR_OUT_OF_MEMORY;
    memory->buffer = state->allocated.get();
    memory->imp = state.release();
    return TEEC_SUCCESS;
}

TEEC_Result register_memory(TEEC_Context* context, TEEC_SharedMemory* memory)
{
    if (!context || !context->imp || !memory || !valid_flags(memory->flags) ||
        (!memory->buffer && memory->size != 0))
        return TEEC_ERROR_BAD_PARAMETERS;
    memory->imp = nullptr;
    if (memory->size > TEEC_CONFIG_SHAREDMEM_MAX_SIZE)
        return TEEC_ERROR_EXCESS_DATA;
    memory->imp = new teec_shm_imp;
    return TEEC_SUCCESS;
}

} // namespace

extern "C" TEEC_Result TEEC_AllocateSharedMemory(TEEC_Context* context, TEEC_SharedMemory* sharedMem)
{
    TEEC_Result result = emu::client::guarded([&] { return allocate(context, sharedMem); });
    emu::client::trace_call("TEEC_AllocateSharedMemory size=%zu flags=0x%x result=0x%08x",
                            sharedMem ? sharedMem->size : 0, sharedMem ? sharedMem->flags : 0, result);
    return result;
}

extern "C" TEEC_Result TEEC_RegisterSharedMemory(TEEC_Context* context, TEEC_SharedMemory* sharedMem)
{
    TEEC_Result result = emu::client::guarded([&] { return register_memory(context, sharedMem); });
    emu::client::trace_call("TEEC_RegisterSharedMemory size=%zu flags=0x%x result=0x%08x",
                            sharedMem ? sharedMem->size : 0, sharedMem ? sharedMem->flags : 0, result);
    return result;
}

extern "C" void TEEC_ReleaseSharedMemory(TEEC_SharedMemory* sharedMemory)
{
    emu::client::trace_call("TEEC_ReleaseSharedMemory");
    if (!sharedMemory || !sharedMemory->imp)
        return;
    if (sharedMemory->imp->allocated) {
        sharedMemory->buffer = nullptr;
        sharedMemory->size = 0;
    }
    delete sharedMemory->imp;
    sharedMemory->imp = nullptr;
}

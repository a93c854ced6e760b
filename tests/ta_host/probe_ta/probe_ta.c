/* A TA that counts its calls per instance, panics on request, and leaves resources behind
 * for its host to release. */
#include "probe_ta.h"

#include <tee_internal_api.h>

/* One zeroed block per instance: the create entry point stores it as instance data, every command
   counts in it, and the destroy entry point frees it. */
struct probe_state {
    uint32_t calls;
};

TEE_Result TA_CreateEntryPoint(void)
{
    struct probe_state *state = TEE_Malloc(sizeof *state, TEE_MALLOC_FILL_ZERO);
    if (!state)
        return TEE_ERROR_OUT_OF_MEMORY;
    TEE_SetInstanceData(state);
    return TEE_SUCCESS;
}

void TA_DestroyEntryPoint(void)
{
    TEE_Free((void *)TEE_GetInstanceData());
}

TEE_Result TA_OpenSessionEntryPoint(uint32_t param_types, TEE_Param params[4], void **context)
{
    (void)param_types;
    (void)params;
    (void)context;
    return TEE_SUCCESS;
}

void TA_CloseSessionEntryPoint(void *context)
{
    (void)context;
}

TEE_Result TA_InvokeCommandEntryPoint(void *context, uint32_t command, uint32_t param_types,
                                      TEE_Param params[4])
{
    (void)context;
    struct probe_state *state = (struct probe_state *)TEE_GetInstanceData();
    /* Counted before the command is examined, so PROBE_CMD_COUNT includes its own call, and a call
       that ends in an error counts too. */
    state->calls++;
    switch (command) {
    case PROBE_CMD_COUNT:
        if (param_types != TEE_PARAM_TYPES(TEE_PARAM_TYPE_VALUE_OUTPUT, TEE_PARAM_TYPE_NONE,
                                           TEE_PARAM_TYPE_NONE, TEE_PARAM_TYPE_NONE))
            return TEE_ERROR_BAD_PARAMETERS;
        params[0].value.a = state->calls;
        return TEE_SUCCESS;
    case PROBE_CMD_PANIC:
        /* TEE_Panic does not return, so control never runs on into the next case. */
        TEE_Panic(0xBAD);
    case PROBE_CMD_HOLD: {
        TEE_OperationHandle operation = TEE_HANDLE_NULL;
        /* Neither this pointer nor the operation handle is stored, so the TA cannot free them
           itself. */
        if (!TEE_Malloc(4096, TEE_MALLOC_FILL_ZERO))
            return TEE_ERROR_OUT_OF_MEMORY;
        return TEE_AllocateOperation(&operation, TEE_ALG_AES_GCM, TEE_MODE_ENCRYPT, 256);
    }
    case PROBE_CMD_CLAIM: {
        static const char id[] = "claimed";
        TEE_ObjectHandle object = TEE_HANDLE_NULL;
        /* The id is 7 bytes, without its terminator. No share flag is given, so a second claim
           conflicts while this handle is open; the overwrite flag lets a later claim replace an
           object already in storage. */
        return TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, id, sizeof id - 1,
                                          TEE_DATA_FLAG_ACCESS_WRITE | TEE_DATA_FLAG_OVERWRITE,
                                          TEE_HANDLE_NULL, NULL, 0, &object);
    }
    default:
        return TEE_ERROR_NOT_SUPPORTED;
    }
}

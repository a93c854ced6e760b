/* The counter TA: INC_VALUE adds one to a value. It keeps no state. */
#include <counter_ta_protocol.h>
#include <tee_internal_api.h>

TEE_Result TA_CreateEntryPoint(void)
{
    return TEE_SUCCESS;
}

void TA_DestroyEntryPoint(void)
{
}

TEE_Result TA_OpenSessionEntryPoint(uint32_t param_types, TEE_Param params[4],
                                    void **session_context)
{
    (void)params;
    (void)session_context;
    /* No slot may carry anything at open, so params can stay unread. */
    if (param_types != TEE_PARAM_TYPES(TEE_PARAM_TYPE_NONE, TEE_PARAM_TYPE_NONE,
                                       TEE_PARAM_TYPE_NONE, TEE_PARAM_TYPE_NONE))
        return TEE_ERROR_BAD_PARAMETERS;
    return TEE_SUCCESS;
}

void TA_CloseSessionEntryPoint(void *session_context)
{
    (void)session_context;
}

TEE_Result TA_InvokeCommandEntryPoint(void *session_context, uint32_t command, uint32_t param_types,
                                      TEE_Param params[4])
{
    (void)session_context;
    /* Tested before the types, so an unknown command gets TEE_ERROR_NOT_SUPPORTED whatever its
       parameters. */
    if (command != COUNTER_TA_CMD_INC_VALUE)
        return TEE_ERROR_NOT_SUPPORTED;
    /* TEE_Param is a union: value.a below is meaningful only once slot 0 is known to be a value,
       and INOUT carries the sum back to the client. */
    if (param_types != TEE_PARAM_TYPES(TEE_PARAM_TYPE_VALUE_INOUT, TEE_PARAM_TYPE_NONE,
                                       TEE_PARAM_TYPE_NONE, TEE_PARAM_TYPE_NONE))
        return TEE_ERROR_BAD_PARAMETERS;
    /* 0xFFFFFFFF becomes 0 and still returns success; b is left as it came. */
    params[0].value.a += 1; /* unsigned: wraps */
    return TEE_SUCCESS;
}

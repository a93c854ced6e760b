/*
 * The sealing TA: seals data under a root key that is generated inside it and never leaves
 * it. Entry points and the checks of each command's parameters; the state is in
 * sealing_state.c, the blob in sealing_blob.c.
 *
 * One instance serves all sessions, one call at a time (user_ta_header_defines.h), so the
 * state needs no lock of its own.
 */
#include "sealing_blob.h"
#include "sealing_bytes.h"
#include "sealing_selftest.h"
#include "sealing_state.h"

#include <sealing_ta_protocol.h>
#include <tee_internal_api.h>

#include <string.h>

/* An entry point compares the whole parameter-type word with one of these three masks, so an extra
   or differently typed slot is refused as well as a missing one. */
#define NO_PARAMS                                                                  \
    TEE_PARAM_TYPES(TEE_PARAM_TYPE_NONE, TEE_PARAM_TYPE_NONE, TEE_PARAM_TYPE_NONE, \
                    TEE_PARAM_TYPE_NONE)
#define OUTPUT_ONLY                                                                         \
    TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_OUTPUT, TEE_PARAM_TYPE_NONE, TEE_PARAM_TYPE_NONE, \
                    TEE_PARAM_TYPE_NONE)
/* Slot 0 carries the client's data and slot 1 takes the result; seal and unseal both use this
   layout. */
#define INPUT_TO_OUTPUT                                                        \
    TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_OUTPUT, \
                    TEE_PARAM_TYPE_NONE, TEE_PARAM_TYPE_NONE)

/* NULL until TA_CreateEntryPoint has stored a fully loaded state, and again after
   TA_DestroyEntryPoint. */
static struct sealing_state *instance_state(void)
{
    return (struct sealing_state *)TEE_GetInstanceData();
}

TEE_Result TA_CreateEntryPoint(void)
{
    /* Zero-filled so that every field is defined even when the load below stops part-way and the
       state is wiped. */
    struct sealing_state *state = TEE_Malloc(sizeof *state, TEE_MALLOC_FILL_ZERO);
    if (!state)
        return TEE_ERROR_OUT_OF_MEMORY;
    TEE_Result res = sealing_state_load(state);
    if (res != TEE_SUCCESS) {
        /* Wiped before it is freed, as the structure holds the root key and a failed load may have
           filled part of it. */
        sealing_state_wipe(state);
        TEE_Free(state);
        return res;
    }
    /* Stored last, so that no command can find a state whose load failed. */
    TEE_SetInstanceData(state);
    return TEE_SUCCESS;
}

void TA_DestroyEntryPoint(void)
{
    struct sealing_state *state = instance_state();
    if (!state)
        return;
    /* The wipe must come before the free: afterwards the memory is no longer ours to clear. */
    sealing_state_wipe(state);
    TEE_Free(state);
    TEE_SetInstanceData(NULL);
}

TEE_Result TA_OpenSessionEntryPoint(uint32_t param_types, TEE_Param params[4],
                                    void **session_context)
{
    (void)params;
    *session_context = NULL;
    /* A session carries no state of its own, so opening one with any parameter is refused. */
    return param_types == NO_PARAMS ? TEE_SUCCESS : TEE_ERROR_BAD_PARAMETERS;
}

void TA_CloseSessionEntryPoint(void *session_context)
{
    (void)session_context;
}

/*
 * An output slot must be exactly `needed` bytes. A smaller one is answered with the size it
 * needs, as a client may retry with it; a larger one is refused, since the sizes are exact.
 */
static TEE_Result check_output(TEE_Param *slot, size_t needed)
{
    if (slot->memref.size < needed) {
        /* This size reaches the client because finish_output leaves it alone for
           TEE_ERROR_SHORT_BUFFER. */
        slot->memref.size = needed;
        return TEE_ERROR_SHORT_BUFFER;
    }
    if (slot->memref.size > needed)
        return TEE_ERROR_BAD_PARAMETERS;
    return TEE_SUCCESS;
}

/* The size reported back: the whole slot on success, nothing on a failure. */
static TEE_Result finish_output(TEE_Param *slot, TEE_Result res)
{
    /* A short buffer is the one failure that keeps its size, since there the size is the answer.
       After any other failure the client is told of no output bytes. */
    if (res != TEE_SUCCESS && res != TEE_ERROR_SHORT_BUFFER)
        slot->memref.size = 0;
    return res;
}

/* Answers without a root key too: the missing flag tells the client that none is provisioned. The
   reply is built in a local array and copied out whole. */
static TEE_Result ta_handle_info(struct sealing_state *state, TEE_Param *reply)
{
    TEE_Result res = check_output(reply, SEALING_TA_INFO_SIZE);
    if (res != TEE_SUCCESS)
        return res;
    uint8_t info[SEALING_TA_INFO_SIZE];
    uint16_t flags = state->has_key ? SEALING_TA_INFO_FLAG_PROVISIONED : 0;
    if (sealing_replay_protected(state))
        flags |= SEALING_TA_INFO_FLAG_REPLAY_PROTECTED;
    /* Bytes that no field below covers go out as zero instead of as old stack contents. */
    memset(info, 0, sizeof info);
    info[SEALING_TA_INFO_FORMAT_MAJOR_OFFSET] = SEALING_TA_INFO_FORMAT_MAJOR;
    info[SEALING_TA_INFO_FORMAT_MINOR_OFFSET] = SEALING_TA_INFO_FORMAT_MINOR;
    put_u16_be(info + SEALING_TA_INFO_FLAGS_OFFSET, flags);
    memcpy(info + SEALING_TA_INFO_DEV_TAG_OFFSET, state->dev_tag, SEALING_TA_DEV_TAG_SIZE);
    put_u64_be(info + SEALING_TA_INFO_SEAL_FLOOR_OFFSET, sealing_seal_floor(state));
    put_u64_be(info + SEALING_TA_INFO_ACCEPTED_OFFSET, sealing_accepted(state));
    memcpy(reply->memref.buffer, info, sizeof info);
    return TEE_SUCCESS;
}

/* The order of the checks matters. Sizes come first, so a client can ask for the blob size without
   spending a counter, even before a key exists; the counter is taken last, once nothing but the
   counter itself or the sealing can fail. */
static TEE_Result ta_handle_seal(struct sealing_state *state, TEE_Param *plaintext, TEE_Param *blob)
{
    size_t n = plaintext->memref.size;
    /* Without this the sum below could wrap: n = SIZE_MAX would ask for an output of only
       SEALING_TA_BLOB_OVERHEAD - 1 bytes. */
    if (n > SIZE_MAX - SEALING_TA_BLOB_OVERHEAD)
        return TEE_ERROR_BAD_PARAMETERS;
    TEE_Result res = check_output(blob, n + SEALING_TA_BLOB_OVERHEAD);
    if (res != TEE_SUCCESS)
        return res;
    if (!state->has_key)
        return TEE_ERROR_BAD_STATE;
    uint64_t counter = 0;
    res = sealing_take_counter(state, &counter);
    if (res != TEE_SUCCESS)
        return res;
    /* The counter is spent even if sealing fails below: none is handed out twice. */
    return blob_seal(state->root_key, state->dev_tag, counter, plaintext->memref.buffer, n,
                     blob->memref.buffer);
}

/* Checks the sizes and the key, then hands blob_open the limits it is to judge the blob by. The
   plaintext length follows from the blob length alone, so a short output slot is answered before
   anything is decrypted. */
static TEE_Result ta_handle_unseal(struct sealing_state *state, TEE_Param *blob,
                                   TEE_Param *plaintext)
{
    size_t m = blob->memref.size;
    /* Keeps the subtraction below from wrapping. A blob of exactly the overhead passes and stands
       for an empty plaintext, which needs an output slot of size 0. */
    if (m < SEALING_TA_BLOB_OVERHEAD)
        return TEE_ERROR_BAD_FORMAT;
    TEE_Result res = check_output(plaintext, m - SEALING_TA_BLOB_OVERHEAD);
    if (res != TEE_SUCCESS)
        return res;
    if (!state->has_key)
        return TEE_ERROR_BAD_STATE;
    /* The limits are read afresh for each call, so a blob is judged by the state as it is now and
       not as it was when the blob was sealed. */
    struct blob_policy policy = {.seal_floor = sealing_seal_floor(state),
                                 .accepted = sealing_accepted(state)};
    memcpy(policy.dev_tag, state->dev_tag, sizeof policy.dev_tag);
    return blob_open(state->root_key, &policy, blob->memref.buffer, m, plaintext->memref.buffer);
}

/* Takes no state, so it runs with or without a root key. The command succeeds whatever the tests
   found; the client has to read the outcome from the returned bits. */
static TEE_Result ta_handle_selftest(TEE_Param *reply)
{
    TEE_Result res = check_output(reply, SEALING_TA_SELFTEST_SIZE);
    if (res != TEE_SUCCESS)
        return res;
    uint8_t bits[SEALING_TA_SELFTEST_SIZE];
    put_u64_be(bits, sealing_selftest());
    memcpy(reply->memref.buffer, bits, sizeof bits);
    return TEE_SUCCESS;
}

/* Each case checks the parameter types before it touches params, because a slot is a union and its
   memref fields mean something only for a memory reference. Commands with an output pass their
   result through finish_output; the others return it as it is. */
TEE_Result TA_InvokeCommandEntryPoint(void *session_context, uint32_t command, uint32_t param_types,
                                      TEE_Param params[4])
{
    (void)session_context;
    struct sealing_state *state = instance_state();
    switch (command) {
    case SEALING_TA_CMD_INFO:
        if (param_types != OUTPUT_ONLY)
            return TEE_ERROR_BAD_PARAMETERS;
        return finish_output(&params[0], ta_handle_info(state, &params[0]));
    case SEALING_TA_CMD_PROVISION:
        if (param_types != NO_PARAMS)
            return TEE_ERROR_BAD_PARAMETERS;
        return sealing_provision(state);
    case SEALING_TA_CMD_SEAL:
        if (param_types != INPUT_TO_OUTPUT)
            return TEE_ERROR_BAD_PARAMETERS;
        return finish_output(&params[1], ta_handle_seal(state, &params[0], &params[1]));
    case SEALING_TA_CMD_UNSEAL:
        if (param_types != INPUT_TO_OUTPUT)
            return TEE_ERROR_BAD_PARAMETERS;
        return finish_output(&params[1], ta_handle_unseal(state, &params[0], &params[1]));
    case SEALING_TA_CMD_ROTATE:
        if (param_types != NO_PARAMS)
            return TEE_ERROR_BAD_PARAMETERS;
        return sealing_rotate(state);
    case SEALING_TA_CMD_ZEROIZE:
        if (param_types != NO_PARAMS)
            return TEE_ERROR_BAD_PARAMETERS;
        return sealing_zeroize(state);
    case SEALING_TA_CMD_SELFTEST:
        if (param_types != OUTPUT_ONLY)
            return TEE_ERROR_BAD_PARAMETERS;
        return finish_output(&params[0], ta_handle_selftest(&params[0]));
    default:
        return TEE_ERROR_NOT_SUPPORTED;
    }
}

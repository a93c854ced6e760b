/*
 * The counter TA's command protocol, shared by the TA and its clients (bumpcheck, the tests).
 *
 *   id  command    param types  slot 0
 *   0   INC_VALUE  0x0003       VALUE_INOUT: a = the value to increment (b = 0) -> a + 1
 *
 * a wraps at 2^32. Any other command: TEE_ERROR_NOT_SUPPORTED; other parameter types:
 * TEE_ERROR_BAD_PARAMETERS. The TA keeps no state.
 */
#ifndef COUNTER_TA_PROTOCOL_H
#define COUNTER_TA_PROTOCOL_H

#define COUNTER_TA_UUID_TEXT "0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10"
/* The same UUID as a TEE_UUID / TEEC_UUID initialiser. */
#define COUNTER_TA_UUID_INIT                               \
    {                                                      \
        0x0f9c2b1a, 0x7c1e, 0x4d7e,                        \
        {                                                  \
            0x9a, 0x4b, 0x3f, 0x5c, 0x8d, 0x2e, 0x6a, 0x10 \
        }                                                  \
    }

#define COUNTER_TA_CMD_INC_VALUE 0u

#endif

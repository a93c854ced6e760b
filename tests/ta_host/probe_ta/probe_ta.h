/* The probe TA's commands. */
#ifndef PROBE_TA_H
#define PROBE_TA_H

#define PROBE_TA_UUID_TEXT "5d0b3c7e-1a2f-4e6d-8c9b-0a1b2c3d4e5f"
#define PROBE_TA_UUID                                      \
    {                                                      \
        0x5d0b3c7e, 0x1a2f, 0x4e6d,                        \
        {                                                  \
            0x8c, 0x9b, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f \
        }                                                  \
    }

#define PROBE_CMD_COUNT 1u /* value output: a = calls so far in this instance */
#define PROBE_CMD_PANIC 2u /* TEE_Panic(0xBAD) */
#define PROBE_CMD_HOLD 3u  /* allocates memory and an operation and keeps them */
#define PROBE_CMD_CLAIM 4u /* opens the object "claimed" for writing, shared with none, and keeps it */

#endif

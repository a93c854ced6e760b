/* The counter TA's properties, read by the TEE's loader (and by the emulator's). */
#ifndef USER_TA_HEADER_DEFINES_H
#define USER_TA_HEADER_DEFINES_H

#include <counter_ta_protocol.h>

#define TA_UUID COUNTER_TA_UUID_INIT
/*
 * Kept loaded, as the sealing TA is: on OP-TEE, loading a TA (reading it through
 * tee-supplicant, verifying its signature, mapping it) costs several times a whole
 * bumpcheck that finds it loaded. Stateless, so one instance serves every session, one
 * entry at a time.
 */
#define TA_FLAGS (TA_FLAG_SINGLE_INSTANCE | TA_FLAG_MULTI_SESSION | TA_FLAG_INSTANCE_KEEP_ALIVE)
#define TA_STACK_SIZE (2 * 1024)
#define TA_DATA_SIZE (8 * 1024)
#define TA_VERSION "1.0"
#define TA_DESCRIPTION "bumpcheck counter TA: adds one to a value"

#endif

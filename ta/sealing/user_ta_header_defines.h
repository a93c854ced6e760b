/* The sealing TA's properties, read by the TEE's loader (and by the emulator's). */
#ifndef USER_TA_HEADER_DEFINES_H
#define USER_TA_HEADER_DEFINES_H

#include <sealing_ta_protocol.h>

#define TA_UUID SEALING_TA_UUID_INIT
/*
 * One instance serves every session, one entry at a time, so that a counter update cannot
 * interleave with another; it stays loaded between clients, so that the counter reservation
 * kept in memory is not thrown away after every run.
 */
#define TA_FLAGS (TA_FLAG_SINGLE_INSTANCE | TA_FLAG_MULTI_SESSION | TA_FLAG_INSTANCE_KEEP_ALIVE)
#define TA_STACK_SIZE (4 * 1024)
#define TA_DATA_SIZE (64 * 1024)
#define TA_VERSION "1.0"
#define TA_DESCRIPTION "keystow sealing TA: seals data under a root key that never leaves it"

#endif

/* The counter TA's properties, read by the TEE's loader (and by the emulator's). */
#ifndef USER_TA_HEADER_DEFINES_H
#define USER_TA_HEADER_DEFINES_H

#include <counter_ta_protocol.h>

#define TA_UUID COUNTER_TA_UUID_INIT
/* Stateless: every session may have an instance of its own. */
#define TA_FLAGS 0
#define TA_STACK_SIZE (2 * 1024)
#define TA_DATA_SIZE (8 * 1024)
#define TA_VERSION "1.0"
#define TA_DESCRIPTION "bumpcheck counter TA: adds one to a value"

#endif

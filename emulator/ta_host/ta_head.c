/* Compiled into every TA module the emulator loads, with that TA's properties. */
#include "ta_head.h"

#include <user_ta_header_defines.h>

TA_EXPORT const struct emu_ta_head emu_ta_head = {TA_UUID, TA_FLAGS};

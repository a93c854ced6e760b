/*
 * What the emulator's loader reads from a TA module besides its entry points: the TA's UUID
 * and flags, from the same user_ta_header_defines.h that a TEE's dev kit compiles into the
 * TA's own header.
 */
#ifndef EMU_TA_HEAD_H
#define EMU_TA_HEAD_H

#include <tee_internal_api.h>

#include <stdint.h>

/* The flags the loader honours, with OP-TEE's names and values (GP's gpd.ta.singleInstance,
 * gpd.ta.multiSession and gpd.ta.instanceKeepAlive properties). */
#define TA_FLAG_SINGLE_INSTANCE (1u << 2)
#define TA_FLAG_MULTI_SESSION (1u << 3)
#define TA_FLAG_INSTANCE_KEEP_ALIVE (1u << 4)

struct emu_ta_head {
    TEE_UUID uuid;
    uint32_t flags;
};

#define EMU_TA_HEAD_SYMBOL "emu_ta_head"

#endif

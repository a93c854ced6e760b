/*
 * The sealing TA's state: loaded from its persistent objects when the instance starts, kept
 * in memory, and written before any reply that depends on a change. Every function returns
 * TEE_SUCCESS or the result the client is to see.
 *
 * Counters and the watermark. Every seal takes the next counter of one per-device sequence
 * (1, 2, 3, ...) that survives restarts, rotate, zeroize and provision; no counter is issued
 * twice, and 2^64-1 is never issued.
 *   accepted   - the last counter issued (0: none yet). After a restart, the last counter that
 *                may have been issued before it (the rest of a reserved block is skipped).
 *   seal_floor - the watermark: the lowest counter still honoured. rotate and zeroize raise
 *                it to the next counter to be issued; it never goes down, so a key that
 *                comes back from an older copy of the storage honours no voided blob.
 *
 * The counters live in replay-protected storage; only a fresh device on a TEE without it
 * keeps them in private storage, and never one built with CFG_SEALING_REQUIRE_RPMB.
 *
 * Power cuts. Every command that writes more than once orders its writes so that a cut after
 * any of them leaves a state the rules above accept, and no write replaces the only copy of
 * what it changes (sealing_objects.h); ta/README.md lists the order of each.
 */
#ifndef SEALING_STATE_H
#define SEALING_STATE_H

#include "sealing_objects.h"

#include <sealing_ta_protocol.h>
#include <tee_internal_api.h>

#include <stdbool.h>
#include <stdint.h>

struct sealing_state {
    uint8_t dev_tag[SEALING_TA_DEV_TAG_SIZE];
    uint32_t counters_storage; /* where the counters' copies live */
    unsigned counters_target;  /* the copy the next counters write goes to (0 or 1) */
    uint64_t reserved_until;   /* as stored */
    uint64_t counters_floor;   /* the watermark as the counters hold it */
    uint64_t next_counter;     /* the next counter to issue; reserved_until or below */
    bool has_key;
    unsigned key_object;     /* which object holds the key: 0, 1 or SEALING_KEY_IN_LEGACY */
    uint64_t key_generation; /* as stored with the key */
    uint64_t key_floor;      /* the watermark stored with the key */
    uint8_t root_key[SEALING_KEY_BYTES];
};

/* key_object of a key still in the earlier release's single "root_key" object. */
#define SEALING_KEY_IN_LEGACY 2u

/* Loads the state, creating the device and counters objects on a fresh device. Stored
 * objects that are not what this TA writes make it fail: they are never reset. */
TEE_Result sealing_state_load(struct sealing_state *state);
/* Wipes the key from memory. */
void sealing_state_wipe(struct sealing_state *state);

uint64_t sealing_seal_floor(const struct sealing_state *state);
uint64_t sealing_accepted(const struct sealing_state *state);
/* Whether the counters and the watermark are in replay-protected storage. */
bool sealing_replay_protected(const struct sealing_state *state);

TEE_Result sealing_provision(struct sealing_state *state);
TEE_Result sealing_rotate(struct sealing_state *state);
TEE_Result sealing_zeroize(struct sealing_state *state);
/* Hands out the next counter, reserving a new block first when the current one is spent. */
TEE_Result sealing_take_counter(struct sealing_state *state, uint64_t *counter);

#endif

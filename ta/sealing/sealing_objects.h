/*
 * The sealing TA's persistent objects. Integers are big-endian; padding bytes are 0.
 *
 *   "device"      TEE_STORAGE_PRIVATE, 16 B: [0] version 1; [8,16) dev_tag. Written once, on
 *                 the first start; survives rotate and zeroize.
 *   "counters.0", "counters.1"
 *                 TEE_STORAGE_PRIVATE_RPMB where the TEE offers it, else TEE_STORAGE_PRIVATE,
 *                 24 B each: [0] version 1; [8,16) reserved_until (every counter ever issued
 *                 is below it); [16,24) seal_floor (the watermark). Two copies, written in
 *                 turn: both values only ever grow, so the state is the larger of each.
 *   "root_key.0", "root_key.1"
 *                 TEE_STORAGE_PRIVATE, 56 B: [0] version 2; [8,16) key_floor (the watermark
 *                 when the key was made); [16,24) generation; [24,56) the AES-256 root key.
 *                 One of them while the device is provisioned (both only for the moment a
 *                 rotate writes the new key beside the old): the higher generation is the key.
 *
 * No object is ever overwritten in place while it holds the only copy of its state: a TEE
 * need not replace an object atomically (OP-TEE's RPMB file system clears the old entry
 * before it renames the new data into place), so a cut in the middle of a write may leave
 * the object being written absent, never the other one.
 *
 * Earlier releases of the TA kept one "counters" object and one "root_key" object (version
 * 1, 48 B: [8,16) key_floor; [16,48) the key, generation 0). The TA reads them, and a start
 * moves the counters into the two copies and deletes the old object, so that an older TA put
 * back finds no counters beside its key and refuses to start rather than count again.
 *
 * The TEE keeps private storage confidential and authenticated: a damaged object reads as
 * TEE_ERROR_CORRUPT_OBJECT, never as other bytes, so the key is stored as it is.
 */
#ifndef SEALING_OBJECTS_H
#define SEALING_OBJECTS_H

#define SEALING_OBJECT_VERSION 1u

#define SEALING_DEVICE_OBJECT "device"
#define SEALING_DEVICE_SIZE 16u
#define SEALING_DEVICE_TAG_OFFSET 8u

#define SEALING_COUNTERS_COPY_0 "counters.0"
#define SEALING_COUNTERS_COPY_1 "counters.1"
#define SEALING_LEGACY_COUNTERS_OBJECT "counters"
#define SEALING_COUNTERS_SIZE 24u
#define SEALING_COUNTERS_RESERVED_OFFSET 8u
#define SEALING_COUNTERS_FLOOR_OFFSET 16u

#define SEALING_ROOT_KEY_COPY_0 "root_key.0"
#define SEALING_ROOT_KEY_COPY_1 "root_key.1"
#define SEALING_ROOT_KEY_VERSION 2u
#define SEALING_ROOT_KEY_SIZE 56u
#define SEALING_ROOT_KEY_FLOOR_OFFSET 8u
#define SEALING_ROOT_KEY_GENERATION_OFFSET 16u
#define SEALING_ROOT_KEY_KEY_OFFSET 24u

#define SEALING_LEGACY_ROOT_KEY_OBJECT "root_key"
#define SEALING_LEGACY_ROOT_KEY_SIZE 48u
#define SEALING_LEGACY_ROOT_KEY_KEY_OFFSET 16u

#define SEALING_KEY_BYTES 32u

/* The first counter a device issues: 0 in `accepted` means "none issued yet". */
#define SEALING_FIRST_COUNTER 1u
/* Counters are reserved in blocks, so that a seal costs a storage write only once per block;
 * a restart skips the unused rest of a block. */
#define SEALING_COUNTER_RESERVATION 256u

#endif

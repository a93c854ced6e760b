/*
 * The sealing TA's persistent objects. Integers are big-endian; padding bytes are 0.
 *
 *   "device"    TEE_STORAGE_PRIVATE, 16 B: [0] version 1; [8,16) dev_tag. Written once, on
 *               the first start; survives rotate and zeroize.
 *   "counters"  TEE_STORAGE_PRIVATE_RPMB where the TEE offers it, else TEE_STORAGE_PRIVATE,
 *               24 B: [0] version 1; [8,16) reserved_until (every counter ever issued is
 *               below it); [16,24) seal_floor (the watermark).
 *   "root_key"  TEE_STORAGE_PRIVATE, 48 B: [0] version 1; [8,16) key_floor (the watermark
 *               when the key was made); [16,48) the AES-256 root key. Present only while the
 *               device is provisioned.
 *
 * The TEE keeps private storage confidential and authenticated, so the key is stored as it
 * is. The effective watermark is the larger of the two stored ones: a rotate writes the key
 * object (key and floor together, one atomic step) before the counters object, so a failure
 * between the two never pairs the new key with the old floor.
 */
#ifndef SEALING_OBJECTS_H
#define SEALING_OBJECTS_H

#define SEALING_OBJECT_VERSION 1u

#define SEALING_DEVICE_OBJECT "device"
#define SEALING_DEVICE_SIZE 16u
#define SEALING_DEVICE_TAG_OFFSET 8u

#define SEALING_COUNTERS_OBJECT "counters"
#define SEALING_COUNTERS_SIZE 24u
#define SEALING_COUNTERS_RESERVED_OFFSET 8u
#define SEALING_COUNTERS_FLOOR_OFFSET 16u

#define SEALING_ROOT_KEY_OBJECT "root_key"
#define SEALING_ROOT_KEY_SIZE 48u
#define SEALING_ROOT_KEY_FLOOR_OFFSET 8u
#define SEALING_ROOT_KEY_KEY_OFFSET 16u
#define SEALING_KEY_BYTES 32u

/* The first counter a device issues: 0 in `accepted` means "none issued yet". */
#define SEALING_FIRST_COUNTER 1u
/* Counters are reserved in blocks, so that a seal costs a storage write only once per block;
 * a restart skips the unused rest of a block. */
#define SEALING_COUNTER_RESERVATION 256u

#endif

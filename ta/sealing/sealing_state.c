#include "sealing_state.h"

#include "sealing_bytes.h"

#include <string.h>

/* OP-TEE declares TEE_STORAGE_PRIVATE_RPMB in this header, not in tee_internal_api.h. */
#if defined(__has_include)
#if __has_include(<tee_api_defines_extensions.h>)
#include <tee_api_defines_extensions.h>
#endif
#endif

#define COUNTER_MAX UINT64_MAX

/* Any failed write reaches the client as "System ran out of resources.": the stored state
 * is what it was before the write. */
#define RESULT_STORAGE_FAILED TEE_ERROR_OUT_OF_MEMORY

static TEE_Result read_object(uint32_t storage, const char *id, uint8_t *out, size_t size)
{
    TEE_ObjectHandle object = TEE_HANDLE_NULL;
    TEE_Result res =
        TEE_OpenPersistentObject(storage, id, strlen(id), TEE_DATA_FLAG_ACCESS_READ, &object);
    if (res != TEE_SUCCESS)
        return res;
    TEE_ObjectInfo info;
    size_t count = 0;
    res = TEE_GetObjectInfo1(object, &info);
    if (res == TEE_SUCCESS && info.dataSize != size)
        res = TEE_ERROR_CORRUPT_OBJECT;
    if (res == TEE_SUCCESS)
        res = TEE_ReadObjectData(object, out, size, &count);
    if (res == TEE_SUCCESS && count != size)
        res = TEE_ERROR_CORRUPT_OBJECT;
    TEE_CloseObject(object);
    return res;
}

/* Creates or replaces the object as one step. */
static TEE_Result write_object(uint32_t storage, const char *id, const uint8_t *data, size_t size,
                               bool overwrite)
{
    TEE_ObjectHandle object = TEE_HANDLE_NULL;
    uint32_t flags =
        TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE | TEE_DATA_FLAG_ACCESS_WRITE_META;
    if (overwrite)
        flags |= TEE_DATA_FLAG_OVERWRITE;
    TEE_Result res = TEE_CreatePersistentObject(storage, id, strlen(id), flags, TEE_HANDLE_NULL,
                                                data, size, &object);
    if (res != TEE_SUCCESS)
        return res;
    TEE_CloseObject(object);
    return TEE_SUCCESS;
}

static TEE_Result delete_object(uint32_t storage, const char *id)
{
    TEE_ObjectHandle object = TEE_HANDLE_NULL;
    TEE_Result res =
        TEE_OpenPersistentObject(storage, id, strlen(id), TEE_DATA_FLAG_ACCESS_WRITE_META, &object);
    if (res == TEE_ERROR_ITEM_NOT_FOUND)
        return TEE_SUCCESS;
    if (res != TEE_SUCCESS)
        return res;
    return TEE_CloseAndDeletePersistentObject1(object);
}

static bool header_valid(const uint8_t *bytes)
{
    if (bytes[0] != SEALING_OBJECT_VERSION)
        return false;
    for (int i = 1; i < 8; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

static void object_header(uint8_t *bytes)
{
    memset(bytes, 0, 8);
    bytes[0] = SEALING_OBJECT_VERSION;
}

/* Reads the device object. A fresh device (none yet) draws its tag here; the object is
 * written by store_device once the counters are stored, so that a device that has one has
 * its counters too. */
static TEE_Result load_device(struct sealing_state *state, bool *fresh)
{
    uint8_t bytes[SEALING_DEVICE_SIZE];
    TEE_Result res = read_object(TEE_STORAGE_PRIVATE, SEALING_DEVICE_OBJECT, bytes, sizeof bytes);
    *fresh = res == TEE_ERROR_ITEM_NOT_FOUND;
    if (*fresh) {
        TEE_GenerateRandom(state->dev_tag, SEALING_TA_DEV_TAG_SIZE);
        return TEE_SUCCESS;
    }
    if (res == TEE_SUCCESS && !header_valid(bytes))
        res = TEE_ERROR_CORRUPT_OBJECT;
    if (res == TEE_SUCCESS)
        memcpy(state->dev_tag, bytes + SEALING_DEVICE_TAG_OFFSET, SEALING_TA_DEV_TAG_SIZE);
    return res;
}

static TEE_Result store_device(const struct sealing_state *state)
{
    uint8_t bytes[SEALING_DEVICE_SIZE];
    object_header(bytes);
    memcpy(bytes + SEALING_DEVICE_TAG_OFFSET, state->dev_tag, SEALING_TA_DEV_TAG_SIZE);
    return write_object(TEE_STORAGE_PRIVATE, SEALING_DEVICE_OBJECT, bytes, sizeof bytes, false);
}

static TEE_Result write_counters(struct sealing_state *state, uint64_t reserved_until,
                                 uint64_t floor)
{
    uint8_t bytes[SEALING_COUNTERS_SIZE];
    object_header(bytes);
    put_u64_be(bytes + SEALING_COUNTERS_RESERVED_OFFSET, reserved_until);
    put_u64_be(bytes + SEALING_COUNTERS_FLOOR_OFFSET, floor);
    TEE_Result res =
        write_object(state->counters_storage, SEALING_COUNTERS_OBJECT, bytes, sizeof bytes, true);
    if (res != TEE_SUCCESS)
        return RESULT_STORAGE_FAILED;
    state->reserved_until = reserved_until;
    state->counters_floor = floor;
    return TEE_SUCCESS;
}

/*
 * Where the counters live. RPMB requests are carried out by the normal world, which can make
 * them fail with any code, "not found" included; so the TA never takes a failure for the
 * absence of replay-protected storage, except on a fresh device whose TEE answers both the
 * open and the create there with TEE_ERROR_ITEM_NOT_FOUND (how OP-TEE answers for a storage
 * it was built without). Built with CFG_SEALING_REQUIRE_RPMB, the TA never keeps them
 * anywhere else.
 */
#if defined(CFG_SEALING_REQUIRE_RPMB) && CFG_SEALING_REQUIRE_RPMB
#define RPMB_REQUIRED true
#else
#define RPMB_REQUIRED false
#endif

static TEE_Result load_counters(struct sealing_state *state)
{
    uint8_t bytes[SEALING_COUNTERS_SIZE];
    state->counters_storage = TEE_STORAGE_PRIVATE_RPMB;
    TEE_Result res =
        read_object(state->counters_storage, SEALING_COUNTERS_OBJECT, bytes, sizeof bytes);
    if (res == TEE_ERROR_ITEM_NOT_FOUND && !RPMB_REQUIRED) {
        state->counters_storage = TEE_STORAGE_PRIVATE;
        res = read_object(state->counters_storage, SEALING_COUNTERS_OBJECT, bytes, sizeof bytes);
    }
    if (res != TEE_SUCCESS)
        return res;
    if (!header_valid(bytes))
        return TEE_ERROR_CORRUPT_OBJECT;
    state->reserved_until = get_u64_be(bytes + SEALING_COUNTERS_RESERVED_OFFSET);
    state->counters_floor = get_u64_be(bytes + SEALING_COUNTERS_FLOOR_OFFSET);
    if (state->reserved_until < SEALING_FIRST_COUNTER ||
        state->counters_floor > state->reserved_until)
        return TEE_ERROR_CORRUPT_OBJECT;
    return TEE_SUCCESS;
}

/* A fresh device's counters. */
static TEE_Result create_counters(struct sealing_state *state)
{
    uint8_t bytes[SEALING_COUNTERS_SIZE];
    object_header(bytes);
    put_u64_be(bytes + SEALING_COUNTERS_RESERVED_OFFSET, SEALING_FIRST_COUNTER);
    put_u64_be(bytes + SEALING_COUNTERS_FLOOR_OFFSET, 0);
    state->counters_storage = TEE_STORAGE_PRIVATE_RPMB;
    TEE_Result res =
        write_object(state->counters_storage, SEALING_COUNTERS_OBJECT, bytes, sizeof bytes, false);
    if (res == TEE_ERROR_ITEM_NOT_FOUND && !RPMB_REQUIRED) {
        state->counters_storage = TEE_STORAGE_PRIVATE;
        res = write_object(state->counters_storage, SEALING_COUNTERS_OBJECT, bytes, sizeof bytes,
                           false);
    } else if (res == TEE_ERROR_ITEM_NOT_FOUND || res == TEE_ERROR_STORAGE_NOT_AVAILABLE ||
               res == TEE_ERROR_STORAGE_NOT_AVAILABLE_2) {
        return TEE_ERROR_STORAGE_NOT_AVAILABLE;
    }
    if (res != TEE_SUCCESS)
        return RESULT_STORAGE_FAILED;
    state->reserved_until = SEALING_FIRST_COUNTER;
    state->counters_floor = 0;
    return TEE_SUCCESS;
}

static TEE_Result load_root_key(struct sealing_state *state)
{
    uint8_t bytes[SEALING_ROOT_KEY_SIZE];
    TEE_Result res = read_object(TEE_STORAGE_PRIVATE, SEALING_ROOT_KEY_OBJECT, bytes, sizeof bytes);
    if (res == TEE_ERROR_ITEM_NOT_FOUND) {
        state->has_key = false;
        return TEE_SUCCESS;
    }
    if (res == TEE_SUCCESS && !header_valid(bytes))
        res = TEE_ERROR_CORRUPT_OBJECT;
    if (res == TEE_SUCCESS) {
        state->has_key = true;
        state->key_floor = get_u64_be(bytes + SEALING_ROOT_KEY_FLOOR_OFFSET);
        memcpy(state->root_key, bytes + SEALING_ROOT_KEY_KEY_OFFSET, SEALING_KEY_BYTES);
    }
    TEE_MemFill(bytes, 0, sizeof bytes);
    return res;
}

TEE_Result sealing_state_load(struct sealing_state *state)
{
    memset(state, 0, sizeof *state);
    bool fresh = false;
    TEE_Result res = load_device(state, &fresh);
    if (res != TEE_SUCCESS)
        return res;
    res = load_root_key(state);
    if (res != TEE_SUCCESS)
        return res;
    res = load_counters(state);
    if (res == TEE_ERROR_ITEM_NOT_FOUND) {
        /* Counters are made once, on a fresh device without a key. Found nowhere later, or
         * beside a key, they were lost, removed or hidden (replay-protected storage made to
         * look absent): issuing counters from 1 again could repeat one, so the TA refuses. */
        if (state->has_key || !fresh)
            res = RPMB_REQUIRED ? TEE_ERROR_STORAGE_NOT_AVAILABLE : TEE_ERROR_CORRUPT_OBJECT;
        else
            res = create_counters(state);
    }
    if (res != TEE_SUCCESS)
        return res;
    if (fresh) {
        res = store_device(state);
        if (res != TEE_SUCCESS)
            return res;
    }
    /* The key object is a second witness of how far the counters got. */
    if (state->has_key && state->key_floor > state->reserved_until)
        state->reserved_until = state->key_floor;
    state->next_counter = state->reserved_until;
    return TEE_SUCCESS;
}

void sealing_state_wipe(struct sealing_state *state)
{
    TEE_MemFill(state->root_key, 0, sizeof state->root_key);
    state->has_key = false;
}

uint64_t sealing_seal_floor(const struct sealing_state *state)
{
    if (state->has_key && state->key_floor > state->counters_floor)
        return state->key_floor;
    return state->counters_floor;
}

bool sealing_replay_protected(const struct sealing_state *state)
{
    return state->counters_storage == TEE_STORAGE_PRIVATE_RPMB;
}

uint64_t sealing_accepted(const struct sealing_state *state)
{
    return state->next_counter - 1;
}

/* Writes a root key object; the in-memory key changes only once it is stored. */
static TEE_Result store_root_key(struct sealing_state *state, const uint8_t *key, uint64_t floor,
                                 bool overwrite)
{
    uint8_t bytes[SEALING_ROOT_KEY_SIZE];
    object_header(bytes);
    put_u64_be(bytes + SEALING_ROOT_KEY_FLOOR_OFFSET, floor);
    memcpy(bytes + SEALING_ROOT_KEY_KEY_OFFSET, key, SEALING_KEY_BYTES);
    TEE_Result res =
        write_object(TEE_STORAGE_PRIVATE, SEALING_ROOT_KEY_OBJECT, bytes, sizeof bytes, overwrite);
    TEE_MemFill(bytes, 0, sizeof bytes);
    if (res == TEE_ERROR_ACCESS_CONFLICT)
        return res;
    if (res != TEE_SUCCESS)
        return RESULT_STORAGE_FAILED;
    memcpy(state->root_key, key, SEALING_KEY_BYTES);
    state->key_floor = floor;
    state->has_key = true;
    return TEE_SUCCESS;
}

TEE_Result sealing_provision(struct sealing_state *state)
{
    /* Replacing a key would void every blob; rotate says so explicitly. */
    if (state->has_key)
        return TEE_ERROR_ACCESS_CONFLICT;
    uint8_t key[SEALING_KEY_BYTES];
    TEE_GenerateRandom(key, sizeof key);
    TEE_Result res = store_root_key(state, key, state->counters_floor, false);
    TEE_MemFill(key, 0, sizeof key);
    return res;
}

TEE_Result sealing_rotate(struct sealing_state *state)
{
    if (!state->has_key)
        return TEE_ERROR_BAD_STATE;
    /* Every blob sealed so far has a counter below next_counter. */
    uint64_t floor = state->next_counter;
    uint8_t key[SEALING_KEY_BYTES];
    TEE_GenerateRandom(key, sizeof key);
    TEE_Result res = store_root_key(state, key, floor, true);
    TEE_MemFill(key, 0, sizeof key);
    if (res != TEE_SUCCESS)
        return res;
    /* The new key is in effect. The watermark also goes where it is protected against a
     * rolled-back storage; should that write fail, rotate reports the failure (the key has
     * changed all the same) and the next reservation writes the watermark. */
    return write_counters(state, state->reserved_until, floor);
}

TEE_Result sealing_zeroize(struct sealing_state *state)
{
    /* Every counter issued so far is below next_counter: with the watermark there, a key
     * that comes back from an older copy of the storage honours none of its blobs. */
    uint64_t floor = state->next_counter;
    if (!state->has_key && (state->counters_floor >= floor || floor == SEALING_FIRST_COUNTER))
        return TEE_SUCCESS; /* nothing to delete: zeroize is idempotent */
    /* The watermark first, so that no moment has the key without it. The counter
     * reservation stays, so no counter is issued twice after a new provision. */
    TEE_Result res = write_counters(state, state->reserved_until, floor);
    if (res != TEE_SUCCESS)
        return res;
    if (delete_object(TEE_STORAGE_PRIVATE, SEALING_ROOT_KEY_OBJECT) != TEE_SUCCESS)
        return RESULT_STORAGE_FAILED;
    sealing_state_wipe(state);
    state->key_floor = 0;
    return TEE_SUCCESS;
}

TEE_Result sealing_take_counter(struct sealing_state *state, uint64_t *counter)
{
    /* COUNTER_MAX itself is never issued: reserved_until (an exclusive bound) must stay
     * representable above every issued counter. */
    if (state->next_counter == COUNTER_MAX)
        return TEE_ERROR_BAD_STATE;
    if (state->next_counter == state->reserved_until) {
        uint64_t room = COUNTER_MAX - state->next_counter;
        uint64_t mark = state->next_counter +
                        (room < SEALING_COUNTER_RESERVATION ? room : SEALING_COUNTER_RESERVATION);
        TEE_Result res = write_counters(state, mark, sealing_seal_floor(state));
        if (res != TEE_SUCCESS)
            return res;
    }
    *counter = state->next_counter++;
    return TEE_SUCCESS;
}

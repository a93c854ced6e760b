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

static bool header_valid(const uint8_t *bytes, uint8_t version)
{
    if (bytes[0] != version)
        return false;
    for (int i = 1; i < 8; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

static void object_header(uint8_t *bytes, uint8_t version)
{
    memset(bytes, 0, 8);
    bytes[0] = version;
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
    if (res == TEE_SUCCESS && !header_valid(bytes, SEALING_OBJECT_VERSION))
        res = TEE_ERROR_CORRUPT_OBJECT;
    if (res == TEE_SUCCESS)
        memcpy(state->dev_tag, bytes + SEALING_DEVICE_TAG_OFFSET, SEALING_TA_DEV_TAG_SIZE);
    return res;
}

static TEE_Result store_device(const struct sealing_state *state)
{
    uint8_t bytes[SEALING_DEVICE_SIZE];
    object_header(bytes, SEALING_OBJECT_VERSION);
    memcpy(bytes + SEALING_DEVICE_TAG_OFFSET, state->dev_tag, SEALING_TA_DEV_TAG_SIZE);
    return write_object(TEE_STORAGE_PRIVATE, SEALING_DEVICE_OBJECT, bytes, sizeof bytes, false);
}

static const char *const counters_copies[2] = {SEALING_COUNTERS_COPY_0, SEALING_COUNTERS_COPY_1};

/* Writes the counters to one copy, the one that does not hold the current state: a write
 * cut short can lose only the copy it writes. */
static TEE_Result write_counters_copy(struct sealing_state *state, unsigned copy,
                                      uint64_t reserved_until, uint64_t floor)
{
    uint8_t bytes[SEALING_COUNTERS_SIZE];
    object_header(bytes, SEALING_OBJECT_VERSION);
    put_u64_be(bytes + SEALING_COUNTERS_RESERVED_OFFSET, reserved_until);
    put_u64_be(bytes + SEALING_COUNTERS_FLOOR_OFFSET, floor);
    return write_object(state->counters_storage, counters_copies[copy], bytes, sizeof bytes, true);
}

static TEE_Result write_counters(struct sealing_state *state, uint64_t reserved_until,
                                 uint64_t floor)
{
    unsigned copy = state->counters_target;
    if (write_counters_copy(state, copy, reserved_until, floor) != TEE_SUCCESS)
        return RESULT_STORAGE_FAILED; /* the other copy still holds the current state */
    state->counters_target = copy ^ 1u;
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

/* What one counters object holds, if it is there. */
struct counters_read {
    bool found;
    uint64_t reserved_until;
    uint64_t floor;
};

static TEE_Result read_counters_object(uint32_t storage, const char *id, struct counters_read *out)
{
    uint8_t bytes[SEALING_COUNTERS_SIZE];
    out->found = false;
    TEE_Result res = read_object(storage, id, bytes, sizeof bytes);
    if (res == TEE_ERROR_ITEM_NOT_FOUND)
        return TEE_SUCCESS;
    if (res != TEE_SUCCESS)
        return res;
    if (!header_valid(bytes, SEALING_OBJECT_VERSION))
        return TEE_ERROR_CORRUPT_OBJECT;
    out->found = true;
    out->reserved_until = get_u64_be(bytes + SEALING_COUNTERS_RESERVED_OFFSET);
    out->floor = get_u64_be(bytes + SEALING_COUNTERS_FLOOR_OFFSET);
    if (out->reserved_until < SEALING_FIRST_COUNTER || out->floor > out->reserved_until)
        return TEE_ERROR_CORRUPT_OBJECT;
    return TEE_SUCCESS;
}

/* The two copies and the earlier release's single object, from one storage: the larger of
 * each value (neither ever goes down), and which of them were there. */
struct counters_found {
    struct counters_read copy[2];
    struct counters_read legacy;
};

static TEE_Result read_counters(uint32_t storage, struct counters_found *found)
{
    TEE_Result res = read_counters_object(storage, counters_copies[0], &found->copy[0]);
    if (res == TEE_SUCCESS)
        res = read_counters_object(storage, counters_copies[1], &found->copy[1]);
    if (res == TEE_SUCCESS)
        res = read_counters_object(storage, SEALING_LEGACY_COUNTERS_OBJECT, &found->legacy);
    return res;
}

static bool any_counters(const struct counters_found *found)
{
    return found->copy[0].found || found->copy[1].found || found->legacy.found;
}

static void take_larger(struct sealing_state *state, const struct counters_read *read)
{
    if (!read->found)
        return;
    if (read->reserved_until > state->reserved_until)
        state->reserved_until = read->reserved_until;
    if (read->floor > state->counters_floor)
        state->counters_floor = read->floor;
}

/*
 * Brings the copies back to two that hold the state. A copy missing beside the other was
 * lost by a write cut short (that write's reservation never reached a client) or by damage
 * (the TEE deletes an object it finds corrupt), which may have been the newest; one write
 * raises reserved_until by at most one block, so skipping a block keeps every counter ever
 * issued below it either way. The earlier release's object is moved into both copies and
 * then deleted.
 */
static TEE_Result repair_counters(struct sealing_state *state, const struct counters_found *found)
{
    bool both = found->copy[0].found && found->copy[1].found;
    if (both && !found->legacy.found) {
        /* The next write goes to the copy that holds less; either one when they agree. */
        const struct counters_read *c = found->copy;
        state->counters_target =
            (c[0].reserved_until > c[1].reserved_until ||
             (c[0].reserved_until == c[1].reserved_until && c[0].floor > c[1].floor))
                ? 1u
                : 0u;
        return TEE_SUCCESS;
    }
    uint64_t reserved_until = state->reserved_until;
    if (!found->legacy.found) {
        uint64_t room = COUNTER_MAX - reserved_until;
        reserved_until += room < SEALING_COUNTER_RESERVATION ? room : SEALING_COUNTER_RESERVATION;
    }
    for (unsigned copy = 0; copy < 2; ++copy) {
        if (found->copy[copy].found && !found->legacy.found)
            continue;
        if (write_counters_copy(state, copy, reserved_until, state->counters_floor) != TEE_SUCCESS)
            return RESULT_STORAGE_FAILED;
    }
    state->reserved_until = reserved_until;
    /* The next write goes to the copy that holds less: the one found, when the other was
     * written a block up just now (writing over that one would leave the copies two blocks
     * apart, more than a lost copy may be behind); either one after a migration. */
    state->counters_target = found->copy[0].found && !found->legacy.found ? 0u : 1u;
    if (found->legacy.found &&
        delete_object(state->counters_storage, SEALING_LEGACY_COUNTERS_OBJECT) != TEE_SUCCESS)
        return RESULT_STORAGE_FAILED;
    return TEE_SUCCESS;
}

static TEE_Result load_counters(struct sealing_state *state)
{
    struct counters_found found;
    memset(&found, 0, sizeof found);
    state->counters_storage = TEE_STORAGE_PRIVATE_RPMB;
    TEE_Result res = read_counters(state->counters_storage, &found);
    if (res == TEE_SUCCESS && !any_counters(&found) && !RPMB_REQUIRED) {
        state->counters_storage = TEE_STORAGE_PRIVATE;
        res = read_counters(state->counters_storage, &found);
    }
    if (res != TEE_SUCCESS)
        return res;
    if (!any_counters(&found))
        return TEE_ERROR_ITEM_NOT_FOUND;
    take_larger(state, &found.copy[0]);
    take_larger(state, &found.copy[1]);
    take_larger(state, &found.legacy);
    return repair_counters(state, &found);
}

/* A fresh device's counters: both copies, before the device object names the device. */
static TEE_Result create_counters(struct sealing_state *state)
{
    state->counters_storage = TEE_STORAGE_PRIVATE_RPMB;
    TEE_Result res = write_counters_copy(state, 0, SEALING_FIRST_COUNTER, 0);
    if (res == TEE_ERROR_ITEM_NOT_FOUND && !RPMB_REQUIRED) {
        state->counters_storage = TEE_STORAGE_PRIVATE;
        res = write_counters_copy(state, 0, SEALING_FIRST_COUNTER, 0);
    } else if (res == TEE_ERROR_ITEM_NOT_FOUND || res == TEE_ERROR_STORAGE_NOT_AVAILABLE ||
               res == TEE_ERROR_STORAGE_NOT_AVAILABLE_2) {
        return TEE_ERROR_STORAGE_NOT_AVAILABLE;
    }
    if (res == TEE_SUCCESS)
        res = write_counters_copy(state, 1, SEALING_FIRST_COUNTER, 0);
    if (res != TEE_SUCCESS)
        return RESULT_STORAGE_FAILED;
    state->counters_target = 0;
    state->reserved_until = SEALING_FIRST_COUNTER;
    state->counters_floor = 0;
    return TEE_SUCCESS;
}

static const char *const key_objects[3] = {SEALING_ROOT_KEY_COPY_0, SEALING_ROOT_KEY_COPY_1,
                                           SEALING_LEGACY_ROOT_KEY_OBJECT};

/* What one root key object holds, if it is there. */
struct key_read {
    bool found;
    uint64_t generation;
    uint64_t floor;
    uint8_t key[SEALING_KEY_BYTES];
};

static TEE_Result read_key_object(unsigned object, struct key_read *out)
{
    uint8_t bytes[SEALING_ROOT_KEY_SIZE];
    bool legacy = object == SEALING_KEY_IN_LEGACY;
    size_t size = legacy ? SEALING_LEGACY_ROOT_KEY_SIZE : SEALING_ROOT_KEY_SIZE;
    out->found = false;
    TEE_Result res = read_object(TEE_STORAGE_PRIVATE, key_objects[object], bytes, size);
    if (res == TEE_ERROR_ITEM_NOT_FOUND)
        res = TEE_SUCCESS;
    else if (res == TEE_SUCCESS &&
             !header_valid(bytes, legacy ? SEALING_OBJECT_VERSION : SEALING_ROOT_KEY_VERSION))
        res = TEE_ERROR_CORRUPT_OBJECT;
    else if (res == TEE_SUCCESS) {
        out->found = true;
        out->floor = get_u64_be(bytes + SEALING_ROOT_KEY_FLOOR_OFFSET);
        out->generation = legacy ? 0 : get_u64_be(bytes + SEALING_ROOT_KEY_GENERATION_OFFSET);
        memcpy(out->key,
               bytes + (legacy ? SEALING_LEGACY_ROOT_KEY_KEY_OFFSET : SEALING_ROOT_KEY_KEY_OFFSET),
               SEALING_KEY_BYTES);
    }
    TEE_MemFill(bytes, 0, sizeof bytes);
    return res;
}

/*
 * The key is the one with the highest generation. Another one beside it is the key a rotate
 * replaced and was cut short before it deleted it (every blob of that key lies below the
 * watermark, which the rotate stored first): it is deleted now, or by the next rotate.
 */
static TEE_Result load_root_key(struct sealing_state *state)
{
    struct key_read read;
    state->has_key = false;
    bool stale[3] = {false, false, false};
    TEE_Result res = TEE_SUCCESS;
    for (unsigned object = 0; object < 3 && res == TEE_SUCCESS; ++object) {
        res = read_key_object(object, &read);
        if (res != TEE_SUCCESS || !read.found)
            continue;
        if (state->has_key && read.generation == state->key_generation) {
            res = TEE_ERROR_CORRUPT_OBJECT; /* two keys of one generation: never written so */
        } else if (state->has_key && read.generation < state->key_generation) {
            stale[object] = true;
        } else {
            if (state->has_key)
                stale[state->key_object] = true;
            state->has_key = true;
            state->key_object = object;
            state->key_generation = read.generation;
            state->key_floor = read.floor;
            memcpy(state->root_key, read.key, SEALING_KEY_BYTES);
        }
    }
    TEE_MemFill(&read, 0, sizeof read);
    if (res != TEE_SUCCESS) {
        sealing_state_wipe(state);
        return res;
    }
    for (unsigned object = 0; object < 3; ++object)
        if (stale[object])
            (void)delete_object(TEE_STORAGE_PRIVATE, key_objects[object]);
    return TEE_SUCCESS;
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

/*
 * Writes a new root key into a key object that holds no key in use (`overwrite` only for
 * one that may hold a stale key); the in-memory key changes only once it is stored.
 */
static TEE_Result store_root_key(struct sealing_state *state, unsigned object, const uint8_t *key,
                                 uint64_t generation, uint64_t floor, bool overwrite)
{
    uint8_t bytes[SEALING_ROOT_KEY_SIZE];
    object_header(bytes, SEALING_ROOT_KEY_VERSION);
    put_u64_be(bytes + SEALING_ROOT_KEY_FLOOR_OFFSET, floor);
    put_u64_be(bytes + SEALING_ROOT_KEY_GENERATION_OFFSET, generation);
    memcpy(bytes + SEALING_ROOT_KEY_KEY_OFFSET, key, SEALING_KEY_BYTES);
    TEE_Result res =
        write_object(TEE_STORAGE_PRIVATE, key_objects[object], bytes, sizeof bytes, overwrite);
    TEE_MemFill(bytes, 0, sizeof bytes);
    if (res == TEE_ERROR_ACCESS_CONFLICT)
        return res;
    if (res != TEE_SUCCESS)
        return RESULT_STORAGE_FAILED;
    memcpy(state->root_key, key, SEALING_KEY_BYTES);
    state->key_object = object;
    state->key_generation = generation;
    state->key_floor = floor;
    state->has_key = true;
    return TEE_SUCCESS;
}

TEE_Result sealing_provision(struct sealing_state *state)
{
    /* Replacing a key would void every blob; rotate says so explicitly. Without a key no key
     * object is left (zeroize deletes them all), and the new one is only created, never
     * written over another. */
    if (state->has_key)
        return TEE_ERROR_ACCESS_CONFLICT;
    uint8_t key[SEALING_KEY_BYTES];
    TEE_GenerateRandom(key, sizeof key);
    TEE_Result res = store_root_key(state, 0, key, 1, state->counters_floor, false);
    TEE_MemFill(key, 0, sizeof key);
    return res;
}

/*
 * rotate: (1) the watermark, where a rolled-back storage cannot take it back; (2) the new key
 * into the key object not in use, one generation up; (3) the old key deleted. A cut after
 * (1) leaves the old key with every blob void, as after the rotate; after (2), both keys,
 * and the newer one counts.
 */
TEE_Result sealing_rotate(struct sealing_state *state)
{
    if (!state->has_key)
        return TEE_ERROR_BAD_STATE;
    /* Every blob sealed so far has a counter below next_counter. */
    uint64_t floor = state->next_counter;
    TEE_Result res = write_counters(state, state->reserved_until, floor);
    if (res != TEE_SUCCESS)
        return res;
    unsigned old_object = state->key_object;
    unsigned new_object = old_object == 0 ? 1u : 0u;
    uint8_t key[SEALING_KEY_BYTES];
    TEE_GenerateRandom(key, sizeof key);
    res = store_root_key(state, new_object, key, state->key_generation + 1, floor, true);
    TEE_MemFill(key, 0, sizeof key);
    if (res != TEE_SUCCESS)
        return res;
    /* Its blobs are void already; should the delete fail, the next start deletes it. */
    (void)delete_object(TEE_STORAGE_PRIVATE, key_objects[old_object]);
    return TEE_SUCCESS;
}

/*
 * zeroize: (1) the watermark; (2) the key objects deleted. A cut after (1) leaves the key
 * with every blob void.
 */
TEE_Result sealing_zeroize(struct sealing_state *state)
{
    /* Every counter issued so far is below next_counter: with the watermark there, a key
     * that comes back from an older copy of the storage honours none of its blobs. */
    uint64_t floor = state->next_counter;
    if (!state->has_key && (state->counters_floor >= floor || floor == SEALING_FIRST_COUNTER))
        return TEE_SUCCESS; /* nothing to delete: zeroize is idempotent */
    /* The counter reservation stays, so no counter is issued twice after a new provision. */
    TEE_Result res = write_counters(state, state->reserved_until, floor);
    if (res != TEE_SUCCESS)
        return res;
    for (unsigned object = 0; object < 3; ++object)
        if (delete_object(TEE_STORAGE_PRIVATE, key_objects[object]) != TEE_SUCCESS)
            return RESULT_STORAGE_FAILED;
    sealing_state_wipe(state);
    state->key_floor = 0;
    state->key_generation = 0;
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

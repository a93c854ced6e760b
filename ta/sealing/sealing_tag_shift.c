#include "sealing_tag_shift.h"

#include "sealing_bytes.h"
#include "sealing_gcm.h"

#include <sealing_ta_protocol.h>

/*
 * GF(2^128) as GCM writes it: the first bit of a block (the top bit of byte 0) is the
 * coefficient of x^0, the last that of x^127; x^128 = 1 + x + x^2 + x^7. `hi` holds bytes 0
 * to 7, `lo` bytes 8 to 15, each read big-endian.
 */
struct gf128 {
    uint64_t hi;
    uint64_t lo;
};

/* 1 + x + x^2 + x^7, where x^128 lands, in the block's top byte. */
#define GF128_R 0xe100000000000000ull

static struct gf128 gf128_load(const uint8_t block[16])
{
    struct gf128 a = {get_u64_be(block), get_u64_be(block + 8)};
    return a;
}

static void gf128_store(struct gf128 a, uint8_t block[16])
{
    put_u64_be(block, a.hi);
    put_u64_be(block + 8, a.lo);
}

/* a·x: no branch on the bits of `a`, which may be key-derived. */
static struct gf128 gf128_times_x(struct gf128 a)
{
    uint64_t carry = 0 - (a.lo & 1u);
    a.lo = (a.lo >> 1) | (a.hi << 63);
    a.hi = (a.hi >> 1) ^ (GF128_R & carry);
    return a;
}

/* a·x^-1, the inverse of gf128_times_x. */
static struct gf128 gf128_over_x(struct gf128 a)
{
    uint64_t low = a.hi >> 63;
    a.hi ^= GF128_R & (0 - low);
    a.hi = (a.hi << 1) | (a.lo >> 63);
    a.lo = (a.lo << 1) | low;
    return a;
}

/* a·b in constant time (NIST SP 800-38D, algorithm 1). */
static struct gf128 gf128_mul(struct gf128 a, struct gf128 b)
{
    struct gf128 z = {0, 0};
    for (unsigned i = 0; i < 128; i++) {
        uint64_t bit = (i < 64 ? a.hi >> (63 - i) : a.lo >> (127 - i)) & 1u;
        z.hi ^= b.hi & (0 - bit);
        z.lo ^= b.lo & (0 - bit);
        b = gf128_times_x(b);
    }
    return z;
}

/* The tag of a message without payload under `nonce`: with `one_block` a single block of
 * zeros as associated data, else nothing at all. */
static TEE_Result empty_tag(const uint8_t key[32], const uint8_t *nonce, int one_block,
                            uint8_t tag[16])
{
    static const uint8_t zeros[SEALING_GCM_BLOCK_SIZE];
    uint8_t none[1] = {0};
    size_t written = 0;
    size_t tag_size = 16;
    TEE_OperationHandle operation = TEE_HANDLE_NULL;
    TEE_Result res = gcm_start(key, TEE_MODE_ENCRYPT, nonce, 0, &operation);
    if (res != TEE_SUCCESS)
        return res;
    if (one_block)
        TEE_AEUpdateAAD(operation, zeros, sizeof zeros);
    res = TEE_AEEncryptFinal(operation, none, 0, none, &written, tag, &tag_size);
    TEE_FreeOperation(operation);
    if (res == TEE_SUCCESS && (written != 0 || tag_size != 16))
        res = TEE_ERROR_GENERIC;
    return res;
}

TEE_Result tag_shift(const uint8_t key[32], const uint8_t *nonce, size_t header_size, size_t n,
                     uint8_t shift[16])
{
    /* With no ciphertext, GHASH of no blocks is 0 and of one zero block then its lengths
     * block (128 bits of associated data: x^56) is x^56·H; E(K, J0) cancels between them. */
    uint8_t none[16];
    uint8_t one[16];
    TEE_Result res = empty_tag(key, nonce, 0, none);
    if (res == TEE_SUCCESS)
        res = empty_tag(key, nonce, 1, one);
    if (res == TEE_SUCCESS) {
        struct gf128 h_x56 = gf128_load(one);
        struct gf128 b = gf128_load(none);
        h_x56.hi ^= b.hi;
        h_x56.lo ^= b.lo;
        /* L ^ L', public: the lengths in bits as the blob has them, and as associated data
         * alone (the header padded to a block, then the ciphertext, no payload). */
        size_t padded = (header_size + SEALING_GCM_BLOCK_SIZE - 1) / SEALING_GCM_BLOCK_SIZE *
                        SEALING_GCM_BLOCK_SIZE;
        struct gf128 lengths = {((uint64_t)header_size * 8u) ^ ((uint64_t)(padded + n) * 8u),
                                (uint64_t)n * 8u};
        for (unsigned i = 0; i < 56; i++)
            lengths = gf128_over_x(lengths);
        struct gf128 product = gf128_mul(lengths, h_x56);
        gf128_store(product, shift);
    }
    TEE_MemFill(none, 0, sizeof none);
    TEE_MemFill(one, 0, sizeof one);
    return res;
}

/* Big-endian integers inside the TA's buffers and objects. */
#ifndef SEALING_BYTES_H
#define SEALING_BYTES_H

#include <stdint.h>

static inline void put_u16_be(uint8_t *out, uint16_t value)
{
    out[0] = (uint8_t)(value >> 8);
    out[1] = (uint8_t)value;
}

static inline void put_u64_be(uint8_t *out, uint64_t value)
{
    /* Fills from the last byte back, taking the low byte each round: 0x0102 leaves out[7] = 2,
       out[6] = 1 and zeros in the six bytes before. */
    for (int i = 7; i >= 0; --i) {
        out[i] = (uint8_t)value;
        value >>= 8;
    }
}

static inline uint64_t get_u64_be(const uint8_t *in)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = value << 8 | in[i];
    return value;
}

#endif

/* The TA's own self-test: an ephemeral key, device tag and counter; the device's state is
 * never touched. */
#ifndef SEALING_SELFTEST_H
#define SEALING_SELFTEST_H

#include <stdint.h>

/* The bitmap of SEALING_TA_SELFTEST_* bits that passed. */
uint64_t sealing_selftest(void);

#endif

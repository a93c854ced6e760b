// The TA's self-test: the real seal and unseal code on an ephemeral key, device tag and
// counters, never on the device's key or state.
#pragma once

#include <cstdint>

namespace emu::sealing {

// Returns the bitmap of sealing_ta_interface.h (SELFTEST_*); a bit is set only when its check
// passed.
uint64_t run_selftest();

} // namespace emu::sealing

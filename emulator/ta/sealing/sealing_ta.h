// The sealing TA, hosted by the emulated secure world.
#pragma once

#include "trusted_app.h"

#include <expected>
#include <string>

namespace emu {

// Loads the TA's secure storage from `env.state_dir / "sealing"` (creating it, mode 0700, on
// first use) and returns the TA's descriptor. Every session's instance shares the one loaded
// store, guarded by one mutex, so sessions may run on different threads at once. Storage that
// cannot be read, or that fails its authentication check, is an error text: it is never reset
// behind the caller's back.
std::expected<TaDescriptor, std::string> make_sealing_ta(const TaEnvironment& env);

} // namespace emu

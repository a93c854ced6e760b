// A start-up step of the daemon, apart from the generic TA host as it knows the sealing
// TA's private objects.
//
// The sealing TA's storage as releases before the hosted C TAs kept it: one file,
// state_dir/sealing/state, encrypted under a key the daemon derived from the hardware unique
// key. It is carried over into the sealing TA's persistent objects the first time the
// daemon starts on it, so that a device keeps its key, watermark and counters, and every
// blob sealed before still unseals.
#pragma once

#include "ta_host/ta_contract.h"

#include <expected>
#include <string>

namespace emu::migration {

// Migrates and then removes the old state file; nothing to do when there is none. A file
// that does not authenticate is an error and stays where it is; so does one found beside a
// sealing TA that has state of its own, which is never overwritten. A file carried over
// that cannot be removed is an error too.
std::expected<void, std::string> migrate_legacy_sealing_state(const TaEnvironment& env);

} // namespace emu::migration

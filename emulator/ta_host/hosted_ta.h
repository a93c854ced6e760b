// A TA hosted in the emulated secure world: instances, sessions and panics as a TEE has them.
//
// An instance is created (TA_CreateEntryPoint) for a session when there is none to share:
// a single-instance TA has at most one, which all its sessions share (or, without the
// multi-session flag, which one session at a time may use: TEE_ERROR_BUSY for another); any
// other TA gets one per session. An instance runs one entry point at a time, so a TA's state
// needs no lock of its own. It ends (TA_DestroyEntryPoint) when its last session closes,
// unless the TA asks to be kept alive; then it ends with the daemon.
//
// TEE_Panic ends the instance and nothing else: its current and later calls, and those of
// every session it serves, answer TEE_ERROR_TARGET_DEAD; what it held is released at once,
// though its sessions stay open until their clients close them; the next session gets a new
// instance.
#pragma once

#include "internal_api/object_store.h"
#include "ta_contract.h"
#include "ta_module.h"

#include <memory>
#include <string>

namespace emu::ta_host {

// `module` keeps the entry points loaded (null when they are linked into the program, as
// in tests); `store` is the TA's private storage.
TaDescriptor host_ta(std::string name, TaEntryPoints entry_points, std::shared_ptr<TaModule> module,
                     std::shared_ptr<internal_api::ObjectStore> store);

} // namespace emu::ta_host

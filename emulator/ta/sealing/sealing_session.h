// One session's view of the sealing TA: checks each command's parameters and hands the
// buffers to the shared store.
#pragma once

#include "sealing_store.h"

#include <trusted_app.h>

#include <memory>

namespace emu::sealing {

// The descriptor whose sessions all share `store`.
TaDescriptor sealing_descriptor(std::shared_ptr<SealingStore> store);

} // namespace emu::sealing

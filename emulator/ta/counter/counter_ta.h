// The counter TA: INC_VALUE adds one to a value (wrapping at 2^32). It keeps no state.
#pragma once

#include "trusted_app.h"

namespace emu {

TaDescriptor make_counter_ta();

} // namespace emu

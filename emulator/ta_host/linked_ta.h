// The entry points and head of the one TA linked into this program, as tests and fuzzers
// host it without loading a module. The includer puts that TA's directory (its
// user_ta_header_defines.h) on the include path.
#pragma once

#include "ta_module.h"

#include <user_ta_header_defines.h>

namespace emu::ta_host {

inline TaEntryPoints linked_ta()
{
    return TaEntryPoints{&TA_CreateEntryPoint,        &TA_DestroyEntryPoint,
                         &TA_OpenSessionEntryPoint,   &TA_CloseSessionEntryPoint,
                         &TA_InvokeCommandEntryPoint, emu_ta_head{TA_UUID, TA_FLAGS}};
}

} // namespace emu::ta_host

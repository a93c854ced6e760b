#pragma once

#include "outcome.h"

#include <tee/tee_context.h>

namespace keystow {

// An open session with the sealing TA and the context it was opened on. The members are
// declared context first, so the session is closed before the program's context handle is
// dropped, on every path.
struct SealingConnection {
    tee::TeeContext context;
    tee::TeeSession session;
};

// Creates the context, converts the TA's UUID text and opens the session; a failing step's
// TeeError comes back as its display text.
Outcome<SealingConnection> connect_sealing_ta();

} // namespace keystow

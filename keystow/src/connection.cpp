/*
 * Opens the sealing TA's session in three dependent steps, the first failure ending the attempt.
 */
#include "connection.h"

#include "sealing_ta_interface.h"

#include <tee/uuid.h>

namespace keystow {

Outcome<SealingConnection> connect_sealing_ta()
{
    auto context = KEYSTOW_TRY(tee::TeeContext::create());
    const TEEC_UUID uuid = KEYSTOW_TRY(tee::uuid_from_text(SEALING_TA_UUID));
    auto session = KEYSTOW_TRY(context.open_session(uuid));
    // The session travels with the context it was opened on.
    return SealingConnection{std::move(context), std::move(session)};
}

} // namespace keystow

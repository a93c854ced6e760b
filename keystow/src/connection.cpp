#include "connection.h"

#include "sealing_ta_interface.h"

#include <tee/uuid.h>

namespace keystow {

Outcome<SealingConnection> connect_sealing_ta()
{
    auto context = tee::TeeContext::create();
    if (!context)
        return std::unexpected(Failure(context.error()));
    auto uuid = tee::uuid_from_text(SEALING_TA_UUID);
    if (!uuid)
        return std::unexpected(Failure(uuid.error()));
    auto session = context->open_session(*uuid);
    if (!session)
        return std::unexpected(Failure(session.error()));
    return SealingConnection{std::move(*context), std::move(*session)};
}

Outcome<> send_parameterless_command(tee::TeeSession& session, uint32_t command)
{
    tee::TeeOperation operation; // every slot TEEC_NONE
    if (auto sent = session.invoke(command, operation); !sent)
        return std::unexpected(Failure(sent.error()));
    return {};
}

} // namespace keystow

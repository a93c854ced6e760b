// TEEC_OpenSession, TEEC_CloseSession, TEEC_InvokeCommand and TEEC_RequestCancellation.
//
// Only TEEC_LOGIN_PUBLIC is offered, and the emulated TAs take no parameters when a session
// opens (either is TEEC_ERROR_NOT_SUPPORTED from the API). A connection that breaks is
// TEEC_ERROR_COMMUNICATION from COMMS, for that call and every later one on the session; the
// daemon drops one that stays silent between calls for long (10 minutes by default). A session
// the daemon has no room for is TEEC_ERROR_BUSY from TEE.
// Cancellation is not offered: TEEC_RequestCancellation is traced and otherwise does nothing,
// and every call runs to its end.
#include "api_guard.h"
#include "call_trace.h"
#include "operation_codec.h"
#include "protocol/wire_messages.h"
#include "teec_state.h"

#include <base/uuid_text.h>

#include <new>

namespace {

using emu::wire::ResultAndOrigin;

constexpr ResultAndOrigin api_error(TEEC_Result result)
{
    return {result, TEEC_ORIGIN_API};
}
constexpr ResultAndOrigin COMMUNICATION_FAILURE{TEEC_ERROR_COMMUNICATION, TEEC_ORIGIN_COMMS};

bool has_parameters(const TEEC_Operation* operation)
{
    return operation && operation->paramTypes != 0;
}

ResultAndOrigin open_session(TEEC_Context* context, TEEC_Session* session, const TEEC_UUID* destination,
                             uint32_t login, TEEC_Operation* operation)
{
    if (!context || !context->imp || !session || !destination)
        return api_error(TEEC_ERROR_BAD_PARAMETERS);
    session->ctx = context;
    session->imp = nullptr;
    if (operation) {
        operation->session = session;
        if (auto checked = emu::client::prepare_operation(operation, UINT64_MAX); !checked)
            return api_error(checked.error());
    }
    if (login != TEEC_LOGIN_PUBLIC || has_parameters(operation))
        return api_error(TEEC_ERROR_NOT_SUPPORTED);

    auto link = emu::client::connect_to_daemon(context->imp->socket_path, emu::wire::HelloPurpose::Session);
    if (!link) {
        if (link.error().kind == emu::client::LinkFailure::ForeignPeer)
            return {TEEC_ERROR_ACCESS_DENIED, TEEC_ORIGIN_COMMS};
        // A secure world serving all it may says TEEC_ERROR_BUSY: the session may be tried later.
        if (link.error().kind == emu::client::LinkFailure::Refused)
            return {link.error().result, TEEC_ORIGIN_TEE};
        return COMMUNICATION_FAILURE;
    }
    auto request = emu::wire::encode_open_session({*destination, login});
    if (!request.send(link->fd.get()))
        return COMMUNICATION_FAILURE;
    auto header = emu::wire::read_header(*link->reader, emu::wire::DEFAULT_MAX_PAYLOAD);
    if (!header || header->type != emu::wire::MessageType::OpenReply)
        return COMMUNICATION_FAILURE;
    emu::wire::PayloadReader payload(*link->reader, header->length);
    auto reply = emu::wire::decode_open_reply(payload);
    if (!reply)
        return COMMUNICATION_FAILURE;
    if (reply->result == TEEC_SUCCESS) {
        auto* state = new teec_session_imp;
        state->link = std::move(*link);
        session->imp = state;
    }
    return *reply;
}

ResultAndOrigin invoke(TEEC_Session* session, uint32_t command, TEEC_Operation* operation)
{
    if (!session || !session->imp)
        return api_error(TEEC_ERROR_BAD_PARAMETERS);
    if (operation)
        operation->session = session;
    auto prepared = emu::client::prepare_operation(
        operation, emu::wire::max_memref_total(emu::wire::DEFAULT_MAX_PAYLOAD));
    if (!prepared)
        return api_error(prepared.error());

    teec_session_imp& state = *session->imp;
    std::lock_guard lock(state.mutex);
    if (state.broken)
        return COMMUNICATION_FAILURE;
    auto fail = [&state] {
        state.broken = true;
        return COMMUNICATION_FAILURE;
    };
    auto request = emu::client::encode_invoke(command, *prepared);
    if (!request.send(state.link.fd.get()))
        return fail();
    auto header = emu::wire::read_header(*state.link.reader, emu::wire::DEFAULT_MAX_PAYLOAD);
    if (!header || header->type != emu::wire::MessageType::InvokeReply)
        return fail();
    emu::wire::PayloadReader payload(*state.link.reader, header->length);
    auto answer = emu::client::read_invoke_reply(payload, *prepared);
    if (!answer)
        return fail();
    return *answer;
}

} // namespace

extern "C" TEEC_Result TEEC_OpenSession(TEEC_Context* context, TEEC_Session* session,
                                        const TEEC_UUID* destination, uint32_t connectionMethod,
                                        const void* /*connectionData*/, TEEC_Operation* operation,
                                        uint32_t* returnOrigin)
{
    ResultAndOrigin answer = emu::client::guarded(
        [&] { return open_session(context, session, destination, connectionMethod, operation); }, api_error);
    std::string uuid = destination ? base::uuid_text(*destination) : std::string("none");
    emu::client::trace_call("TEEC_OpenSession uuid=%s login=%u result=0x%08x origin=0x%x", uuid.c_str(),
                            connectionMethod, answer.result, answer.origin);
    if (returnOrigin)
        *returnOrigin = answer.origin;
    return answer.result;
}

extern "C" void TEEC_CloseSession(TEEC_Session* session)
{
    emu::client::trace_call("TEEC_CloseSession");
    if (!session)
        return;
    // Closing the connection ends the session in the daemon; nothing to wait for.
    delete session->imp;
    session->imp = nullptr;
}

extern "C" TEEC_Result TEEC_InvokeCommand(TEEC_Session* session, uint32_t commandID,
                                          TEEC_Operation* operation, uint32_t* returnOrigin)
{
    auto sizes = emu::client::client_sizes(operation);
    uint32_t types = operation ? operation->paramTypes : 0;
    ResultAndOrigin answer =
        emu::client::guarded([&] { return invoke(session, commandID, operation); }, api_error);
    emu::client::trace_call(
        "TEEC_InvokeCommand cmd=0x%x types=0x%04x sizes=%zu,%zu,%zu,%zu result=0x%08x origin=0x%x", commandID,
        types, sizes[0], sizes[1], sizes[2], sizes[3], answer.result, answer.origin);
    if (returnOrigin)
        *returnOrigin = answer.origin;
    return answer.result;
}

extern "C" void TEEC_RequestCancellation(TEEC_Operation* /*operation*/)
{
    emu::client::trace_call("TEEC_RequestCancellation");
}

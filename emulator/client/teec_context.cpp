// TEEC_InitializeContext and TEEC_FinalizeContext.
//
// A context is created only when the daemon answers its handshake: no socket, nobody
// listening or a peer that does not speak the protocol is TEEC_ERROR_ITEM_NOT_FOUND, as on a
// device without a TEE driver. A listener run by neither root nor the caller's user is
// TEEC_ERROR_ACCESS_DENIED: it is not our secure world, and saying so beats pretending there
// is none. A daemon that serves as many connections as it may answers TEEC_ERROR_BUSY, which
// is returned as it is: the secure world is there, only full.
#include "api_guard.h"
#include "call_trace.h"
#include "daemon_link.h"
#include "paths/default_paths.h"
#include "teec_state.h"

#include <cstring>
#include <new>

namespace {

// The names a caller may ask for; NULL means the default secure world.
bool known_context_name(const char* name)
{
    return name == nullptr || std::strcmp(name, "keystow-tee") == 0;
}

TEEC_Result initialize(const char* name, TEEC_Context* context)
{
    if (!context)
        return TEEC_ERROR_BAD_PARAMETERS;
    context->imp = nullptr;
    if (!known_context_name(name))
        return TEEC_ERROR_ITEM_NOT_FOUND;
    std::string socket_path = emu::socket_path_from_environment();
    auto link = emu::client::connect_to_daemon(socket_path, emu::wire::HelloPurpose::Context);
    if (!link) {
        switch (link.error().kind) {
        case emu::client::LinkFailure::ForeignPeer:
            return TEEC_ERROR_ACCESS_DENIED;
        case emu::client::LinkFailure::Refused:
            return link.error().result;
        default:
            return TEEC_ERROR_ITEM_NOT_FOUND;
        }
    }
    context->imp = new teec_context_imp{std::move(socket_path)};
    return TEEC_SUCCESS;
}

} // namespace

extern "C" TEEC_Result TEEC_InitializeContext(const char* name, TEEC_Context* context)
{
    TEEC_Result result = emu::client::guarded([&] { return initialize(name, context); });
    emu::client::trace_call("TEEC_InitializeContext result=0x%08x", result);
    return result;
}

extern "C" void TEEC_FinalizeContext(TEEC_Context* context)
{
    emu::client::trace_call("TEEC_FinalizeContext");
    if (!context)
        return;
    delete context->imp;
    context->imp = nullptr;
}

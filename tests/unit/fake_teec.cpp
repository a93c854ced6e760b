/*
 * Stands in for the TEE Client API: the TEEC functions are defined here and answer from a script
 * instead of reaching a TEE. A test installs its script with reset, runs the code under test, then
 * reads back the calls, the recorded invocations and the number of open contexts. All of it lives
 * in one process-wide state, so a test starts with a reset to be free of the one before.
 */
#include "fake_teec.h"

#include <mutex>

namespace fake_teec {
namespace {

struct World {
    std::mutex mutex;
    Script script;
    std::vector<std::string> calls;
    std::vector<Invocation> invocations;
    int open_contexts = 0;
};

// A function-local static is built on first use, once even if several threads get here together.
World& world()
{
    static World instance;
    return instance;
}

} // namespace

void reset(Script script)
{
    World& w = world();
    std::lock_guard lock(w.mutex);
    w.script = std::move(script);
    w.calls.clear();
    w.invocations.clear();
    // Contexts should be finalized before a reset: one closed afterwards would take the count from
    // 0 to -1.
    w.open_contexts = 0;
}

const std::vector<std::string>& calls()
{
    return world().calls;
}
const std::vector<Invocation>& invocations()
{
    return world().invocations;
}
int open_contexts()
{
    return world().open_contexts;
}

} // namespace fake_teec

using fake_teec::world;

extern "C" {

TEEC_Result TEEC_InitializeContext(const char*, TEEC_Context*)
{
    auto& w = world();
    std::lock_guard lock(w.mutex);
    w.calls.push_back("InitializeContext");
    // A refused context is not counted, as the client has nothing to finalize then.
    if (w.script.init_result == TEEC_SUCCESS)
        ++w.open_contexts;
    return w.script.init_result;
}

void TEEC_FinalizeContext(TEEC_Context*)
{
    auto& w = world();
    std::lock_guard lock(w.mutex);
    w.calls.push_back("FinalizeContext");
    --w.open_contexts;
}

TEEC_Result TEEC_OpenSession(TEEC_Context* context, TEEC_Session* session, const TEEC_UUID*, uint32_t,
                             const void*, TEEC_Operation*, uint32_t* origin)
{
    auto& w = world();
    std::lock_guard lock(w.mutex);
    w.calls.push_back("OpenSession");
    // Written on success too, and only if the caller asked for it.
    if (origin)
        *origin = w.script.open_origin;
    if (w.script.open_result == TEEC_SUCCESS)
        session->ctx = context;
    return w.script.open_result;
}

void TEEC_CloseSession(TEEC_Session*)
{
    auto& w = world();
    std::lock_guard lock(w.mutex);
    w.calls.push_back("CloseSession");
}

TEEC_Result TEEC_InvokeCommand(TEEC_Session*, uint32_t command, TEEC_Operation* operation, uint32_t* origin)
{
    auto& w = world();
    std::function<TEEC_Result(uint32_t, TEEC_Operation&, uint32_t&)> handler;
    {
        // The lock covers the recording and the copy of the handler, not the handler's run: a
        // handler that called another TEEC function would otherwise wait for a mutex its own
        // thread holds.
        std::lock_guard lock(w.mutex);
        w.calls.push_back("InvokeCommand");
        fake_teec::Invocation record;
        record.command = command;
        record.param_types = operation->paramTypes;
        // Copied before the handler runs, so values it writes as output are not in the record. For
        // memory references the copy holds the pointer, not the bytes.
        for (int i = 0; i < 4; ++i)
            record.params[i] = operation->params[i];
        w.invocations.push_back(record);
        handler = w.script.on_invoke;
    }
    // What the caller sees unless the handler sets another origin.
    uint32_t reported_origin = TEEC_ORIGIN_TRUSTED_APP;
    TEEC_Result result = handler ? handler(command, *operation, reported_origin) : TEEC_SUCCESS;
    if (origin)
        *origin = reported_origin;
    return result;
}

TEEC_Result TEEC_RegisterSharedMemory(TEEC_Context*, TEEC_SharedMemory*)
{
    return TEEC_ERROR_NOT_SUPPORTED;
}
TEEC_Result TEEC_AllocateSharedMemory(TEEC_Context*, TEEC_SharedMemory*)
{
    return TEEC_ERROR_NOT_SUPPORTED;
}
void TEEC_ReleaseSharedMemory(TEEC_SharedMemory*)
{
}
void TEEC_RequestCancellation(TEEC_Operation*)
{
}

} // extern "C"

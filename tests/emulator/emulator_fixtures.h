// Fixtures of the emulator tests: RAII wrappers over the C API, an environment that is
// restored afterwards, and an in-process daemon hosting a test TA.
#pragma once

#include "client_connection.h"
#include "fault_plan.h"
#include "harness.h"
#include "listener.h"
#include "planned_faults.h"
#include "protocol/wire_protocol.h"
#include "ta_front.h"
#include "ta_registry.h"

#include <base/unique_fd.h>

#include <tee_client_api.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace emu::wire {
std::ostream& operator<<(std::ostream& out, const ResultAndOrigin& answer);
} // namespace emu::wire

namespace emutest {

// Sets variables for the test's lifetime (the library reads them at each call).
class ScopedEnv {
public:
    explicit ScopedEnv(const testsupport::Env& env);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct ClientContext {
    TEEC_Context ctx{};
    TEEC_Result result;
    ClientContext() : result(TEEC_InitializeContext(nullptr, &ctx)) {}
    ~ClientContext()
    {
        if (result == TEEC_SUCCESS)
            TEEC_FinalizeContext(&ctx);
    }
    ClientContext(const ClientContext&) = delete;
    ClientContext& operator=(const ClientContext&) = delete;
};

struct ClientSession {
    TEEC_Session session{};
    uint32_t origin = 0xDEAD; // before `result`, whose initialisation writes it
    TEEC_Result result;
    ClientSession(ClientContext& context, const TEEC_UUID& uuid)
        : result(
              TEEC_OpenSession(&context.ctx, &session, &uuid, TEEC_LOGIN_PUBLIC, nullptr, nullptr, &origin))
    {
    }
    ~ClientSession()
    {
        if (result == TEEC_SUCCESS)
            TEEC_CloseSession(&session);
    }
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;
};

using emu::wire::ResultAndOrigin;

ResultAndOrigin invoke(ClientSession& session, uint32_t command, TEEC_Operation* operation);

// An operation with the given types and nothing else set.
TEEC_Operation operation_of(uint32_t param_types);

// Increments `value` with the counter TA's INC_VALUE; `b` comes back as the TA left it.
ResultAndOrigin increment(ClientSession& session, uint32_t& value, uint32_t& b);

TEEC_UUID counter_uuid();

// The test TA hosted by InProcessWorld.
TEEC_UUID echo_uuid();

// The first 100 bytes of an Invoke whose one input reference announces 1000: a frame begun and
// never finished.
std::vector<uint8_t> cut_invoke_frame();
enum EchoCommand : uint32_t {
    // Copies slot 0's bytes to slot 1 and reports their length there (SHORT_BUFFER when they
    // do not fit); a value output in slot 2 gets a = the param types the TA saw.
    CMD_ECHO = 1,
    CMD_THROW = 2,  // throws: a panic
    CMD_VALUES = 3, // every value slot: a = a * 2 + 1, b = b + 1
};
// How often the echo TA ran, in all sessions.
extern std::atomic<int> echo_invocations;

// A daemon on a thread of this process, with the counter TA and the echo TA, reached through
// KEYSTOW_TEE_SOCKET and tracing to KEYSTOW_TEE_TRACE while it lives.
class InProcessWorld {
public:
    explicit InProcessWorld(const std::string& plan = "", const emu::daemon::DaemonLimits& limits = {});
    ~InProcessWorld();
    InProcessWorld(const InProcessWorld&) = delete;
    InProcessWorld& operator=(const InProcessWorld&) = delete;
    std::string socket_path() const { return dir_.file("socket"); }
    std::string trace_path() const { return dir_.file("trace"); }
    const emu::daemon::MemoryBudget& budget() const { return host_->budget; }

private:
    testsupport::TempDir dir_;
    emu::daemon::TaRegistry tas_;
    emu::daemon::FaultPlan plan_;
    std::unique_ptr<emu::daemon::TaFront> hosted_;
    std::unique_ptr<emu::daemon::PlannedFaults> planned_;
    std::unique_ptr<emu::daemon::Listener> listener_;
    base::UniqueFd stop_;
    std::unique_ptr<emu::daemon::HostContext> host_;
    std::thread server_;
    std::unique_ptr<ScopedEnv> env_;
};

} // namespace emutest

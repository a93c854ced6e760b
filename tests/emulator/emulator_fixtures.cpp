/*
 * Runs the daemon's own server loop on a thread of the test process, so that tests reach it
 * through the real client library and a socket in a temporary directory. A request passes from the
 * listener to the host context, then through the planned faults to the TA front, which opens
 * sessions from the registry. The environment variables that lead the library there are set last
 * and put back when the world goes. The remaining helpers wrap single client calls and return
 * result and origin together, so one comparison covers both.
 */
#include "emulator_fixtures.h"

#include "counter_ta_interface.h"
#include "protocol/wire_protocol.h"
#include "server.h"
#include <base/uuid_text.h>

#include <hosted_ta.h>
#include <linked_ta.h>

#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ostream>
#include <stdexcept>

namespace emu::wire {

// Defined in the namespace of ResultAndOrigin so that gtest finds it by argument-dependent lookup
// when it prints a failed comparison.
std::ostream& operator<<(std::ostream& out, const ResultAndOrigin& answer)
{
    char text[64];
    // The longest text is 38 characters, with eight digits in both numbers, so 64 bytes are
    // enough.
    std::snprintf(text, sizeof text, "{result 0x%08x, origin 0x%x}", answer.result, answer.origin);
    return out << text;
}

} // namespace emu::wire

namespace emutest {

std::atomic<int> echo_invocations{0};

namespace {

class EchoSession final : public emu::TaSession {
public:
    TEEC_Result invoke(uint32_t command, uint32_t param_types, emu::TaParams& params) override
    {
        // Counted before the command is looked at, so throwing and unsupported commands count too.
        ++echo_invocations;
        switch (command) {
        case CMD_ECHO: {
            const auto& in = params[0].memory;
            auto& out = params[1].memory;
            // Copies only what fits but reports the full length: 10 bytes into a buffer of 4
            // copies 4, sets the size to 10 and returns SHORT_BUFFER.
            std::copy_n(in.begin(), std::min(in.size(), out.size()), out.begin());
            params[1].size = in.size();
            if (params[2].type == TEEC_VALUE_OUTPUT)
                params[2].a = param_types;
            return in.size() > out.size() ? TEEC_ERROR_SHORT_BUFFER : TEEC_SUCCESS;
        }
        case CMD_THROW:
            throw std::runtime_error("test TA fault");
        case CMD_VALUES:
            for (auto& param : params) {
                param.a = param.a * 2 + 1;
                param.b = param.b + 1;
            }
            return TEEC_SUCCESS;
        default:
            return TEEC_ERROR_NOT_SUPPORTED;
        }
    }
};

} // namespace

ScopedEnv::ScopedEnv(const testsupport::Env& env)
{
    for (const auto& [name, value] : env) {
        const char* old = std::getenv(name.c_str());
        // The old value is copied before setenv runs, since that call may invalidate the pointer
        // from getenv. Null is kept apart from an empty value, so that an unset variable is later
        // unset again.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
}

ScopedEnv::~ScopedEnv()
{
    // Goes backwards so that a name listed twice ends at its first saved value. If X was unset and
    // is given 1 and then 2, this restores 1 and then unsets it.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

ResultAndOrigin invoke(ClientSession& session, uint32_t command, TEEC_Operation* operation)
{
    // A marker that shows up in a failed comparison if the library returns without writing an
    // origin.
    uint32_t origin = 0xDEAD;
    TEEC_Result result = TEEC_InvokeCommand(&session.session, command, operation, &origin);
    return {result, origin};
}

TEEC_Operation operation_of(uint32_t param_types)
{
    TEEC_Operation operation{};
    operation.paramTypes = param_types;
    return operation;
}

TEEC_UUID counter_uuid()
{
    return *base::parse_uuid_as<TEEC_UUID>(bumpcheck::COUNTER_TA_UUID);
}

TEEC_UUID echo_uuid()
{
    return *base::parse_uuid_as<TEEC_UUID>("e0e0e0e0-0000-4000-8000-00000000ec40");
}

// Increments `value` with the counter TA's INC_VALUE.
ResultAndOrigin increment(ClientSession& session, uint32_t& value, uint32_t& b)
{
    TEEC_Operation op = operation_of(TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE));
    op.params[0].value = {value, b};
    ResultAndOrigin answer = invoke(session, 0, &op);
    // Copied back whatever the result, so callers can check that a failed call left the numbers
    // alone or that a patched reply changed them.
    value = op.params[0].value.a;
    b = op.params[0].value.b;
    return answer;
}

std::vector<uint8_t> cut_invoke_frame()
{
    std::vector<uint8_t> thousand(1000, 0x5A);
    emu::wire::FrameBuilder big(emu::wire::MessageType::Invoke);
    big.u32(0);
    big.u32(emu::wire::PARAM_MEMREF_INPUT);
    big.u64(thousand.size());
    big.borrow(thousand);
    auto frame = big.flatten();
    // The header and the announced length of 1000 stay in front, so a reader still expects bytes
    // that never come.
    frame.resize(100);
    return frame;
}

InProcessWorld::InProcessWorld(const std::string& plan, const emu::daemon::DaemonLimits& limits)
{
    // The counter TA is linked into the tests and hosted as the daemon hosts it.
    auto counter = emu::ta_host::linked_ta();
    std::array<uint8_t, 32> no_key{};
    auto store = emu::internal_api::ObjectStore::open(dir_.path(), no_key, counter.head.uuid);
    if (!store || !tas_.add(emu::ta_host::host_ta("counter", counter, nullptr, std::move(*store))))
        throw std::runtime_error("counter TA");
    emu::TaDescriptor echo;
    echo.name = "echo";
    echo.uuid = echo_uuid();
    echo.open_session = []() -> std::expected<std::unique_ptr<emu::TaSession>, TEEC_Result> {
        return std::make_unique<EchoSession>();
    };
    if (!tas_.add(std::move(echo)))
        throw std::runtime_error("echo TA");
    auto parsed = emu::daemon::FaultPlan::parse(plan);
    if (!parsed)
        throw std::runtime_error(parsed.error());
    plan_ = std::move(*parsed);
    // The socket is opened before the server thread starts, so a failure here throws while there
    // is no thread to join.
    auto listener = emu::daemon::Listener::open(socket_path());
    if (!listener)
        throw std::runtime_error(listener.error().text);
    listener_ = std::make_unique<emu::daemon::Listener>(std::move(*listener));
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    hosted_ = std::make_unique<emu::daemon::TaFront>(tas_);
    planned_ = std::make_unique<emu::daemon::PlannedFaults>(plan_, *hosted_);
    host_ = std::make_unique<emu::daemon::HostContext>(*planned_, emu::wire::DEFAULT_MAX_PAYLOAD, limits);
    server_ = std::thread([this] { emu::daemon::run_server(listener_->fd(), stop_.get(), *host_); });
    // Set last, so a constructor that throws earlier leaves the environment as it found it.
    env_ = std::make_unique<ScopedEnv>(
        testsupport::Env{{"KEYSTOW_TEE_SOCKET", socket_path()}, {"KEYSTOW_TEE_TRACE", trace_path()}});
}

InProcessWorld::~InProcessWorld()
{
    // An eventfd takes writes of exactly eight bytes, hence the 64-bit integer. The join must
    // follow here, because the thread uses members that are destroyed after this body.
    uint64_t one = 1;
    ssize_t ignored = ::write(stop_.get(), &one, sizeof one);
    (void)ignored;
    server_.join();
}

} // namespace emutest

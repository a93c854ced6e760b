#include "ta_front.h"

#include "ta_host/host_log.h"

#include <expected>
#include <string>

namespace emu::daemon {
namespace {

// A TA's session until the TA panics in it.
class SessionUntilPanic final : public FrontSession {
public:
    SessionUntilPanic(const TaDescriptor& ta, std::unique_ptr<TaSession> session)
        : ta_(ta), session_(std::move(session))
    {
    }

    InvokeAnswer invoke(InvokeRequest& request) override
    {
        if (!session_)
            return dead();
        TEEC_Result result = TEEC_ERROR_TARGET_DEAD;
        try {
            result = session_->invoke(request.command, request.param_types, request.params);
        } catch (...) {
            result = TEEC_ERROR_TARGET_DEAD;
        }
        if (result == TEEC_ERROR_TARGET_DEAD) {
            log_line("TA " + ta_.name + " panicked in command " + std::to_string(request.command) +
                     "; its session is dead");
            session_.reset();
            return dead();
        }
        return {Delivery::WithParams, {result, TEEC_ORIGIN_TRUSTED_APP}};
    }

    bool alive() const override { return session_ != nullptr; }

private:
    static InvokeAnswer dead() { return {Delivery::StatusOnly, {TEEC_ERROR_TARGET_DEAD, TEEC_ORIGIN_TEE}}; }

    const TaDescriptor& ta_;
    std::unique_ptr<TaSession> session_;
};

} // namespace

OpenAnswer TaFront::open_session(const TEEC_UUID& uuid, uint32_t login)
{
    if (login != TEEC_LOGIN_PUBLIC)
        return {false, {TEEC_ERROR_NOT_SUPPORTED, TEEC_ORIGIN_TEE}, nullptr};
    const TaDescriptor* ta = tas_.find(uuid);
    if (!ta)
        return {false, {TEEC_ERROR_ITEM_NOT_FOUND, TEEC_ORIGIN_TEE}, nullptr};
    std::expected<std::unique_ptr<TaSession>, TEEC_Result> session = std::unexpected(TEEC_ERROR_TARGET_DEAD);
    try {
        session = ta->open_session();
    } catch (...) {
        session = std::unexpected(TEEC_ERROR_TARGET_DEAD);
    }
    if (!session || !*session) {
        TEEC_Result result = session ? TEEC_ERROR_TARGET_DEAD : session.error();
        if (result == TEEC_ERROR_TARGET_DEAD) {
            log_line("TA " + ta->name + " panicked opening a session");
            return {false, {result, TEEC_ORIGIN_TEE}, nullptr};
        }
        return {false, {result, TEEC_ORIGIN_TRUSTED_APP}, nullptr};
    }
    return {false,
            {TEEC_SUCCESS, TEEC_ORIGIN_TEE},
            std::make_unique<SessionUntilPanic>(*ta, std::move(*session))};
}

} // namespace emu::daemon

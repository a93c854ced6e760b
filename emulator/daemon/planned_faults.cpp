#include "planned_faults.h"

#include <utility>

namespace emu::daemon {
namespace {

// A session whose commands the plan sees first.
class PlannedSession final : public Session {
public:
    PlannedSession(FaultPlan& plan, const TEEC_UUID& uuid, std::unique_ptr<Session> behind)
        : plan_(plan), uuid_(uuid), behind_(std::move(behind))
    {
    }

    InvokeAnswer invoke(InvokeRequest& request) override
    {
        // A dead session's calls count for no rule.
        if (!alive())
            return {Delivery::StatusOnly, TEEC_ERROR_TARGET_DEAD, TEEC_ORIGIN_TEE};
        const FaultRule* rule = plan_.on_invoke(uuid_, request.command);
        if (!rule)
            return behind_->invoke(request);
        switch (rule->action) {
        case RuleAction::Fail:
            return {Delivery::StatusOnly, rule->code, rule->origin};
        case RuleAction::Hangup:
            return {Delivery::HangUp};
        case RuleAction::Die:
            behind_.reset();
            return {Delivery::StatusOnly, TEEC_ERROR_TARGET_DEAD, TEEC_ORIGIN_TEE};
        case RuleAction::Reply: {
            ReplyStatus status = apply_reply_rule(rule->fields, request.params, request.client_sizes);
            return {Delivery::WithParams, status.result, status.origin};
        }
        case RuleAction::Patch:
            break;
        }
        InvokeAnswer answer = behind_->invoke(request);
        if (answer.delivery != Delivery::WithParams)
            return answer;
        ReplyStatus status{answer.result, answer.origin};
        apply_patch_rule(rule->fields, request.params, request.client_sizes, status);
        return {Delivery::WithParams, status.result, status.origin};
    }

    bool alive() const override { return behind_ && behind_->alive(); }

private:
    FaultPlan& plan_;
    const TEEC_UUID uuid_;
    std::unique_ptr<Session> behind_;
};

} // namespace

TEEC_Result PlannedFaults::initialize_context()
{
    if (const FaultRule* rule = plan_.on_init())
        return rule->code;
    return behind_.initialize_context();
}

OpenAnswer PlannedFaults::open_session(const TEEC_UUID& uuid, uint32_t login)
{
    if (const FaultRule* rule = plan_.on_open(uuid)) {
        if (rule->action == RuleAction::Hangup)
            return {true, TEEC_SUCCESS, TEEC_ORIGIN_TEE, nullptr};
        return {false, rule->code, rule->origin, nullptr};
    }
    OpenAnswer answer = behind_.open_session(uuid, login);
    if (answer.session)
        answer.session = std::make_unique<PlannedSession>(plan_, uuid, std::move(answer.session));
    return answer;
}

} // namespace emu::daemon

#include "planned_faults.h"

#include <algorithm>
#include <utility>

namespace emu::daemon {
namespace {

// Copies bytes to offset, cut off at the size the client gave. With client_size 8, offset 6 and 4
// bytes, end is 8 and only 2 bytes are copied; at offset 8 nothing is.
void write_clipped(ParamMemory& memory, uint64_t offset, const std::vector<uint8_t>& bytes,
                   uint64_t client_size)
{
    if (offset >= client_size)
        return;
    // offset < client_size, which a frame bounds, so the sum cannot overflow.
    uint64_t end = std::min<uint64_t>(client_size, offset + bytes.size());
    // Grown only as far as this write reaches, and never shrunk, so bytes already beyond end stay.
    if (memory.size() < end)
        memory.resize(static_cast<size_t>(end));
    std::copy_n(bytes.begin(), static_cast<size_t>(end - offset),
                memory.begin() + static_cast<ptrdiff_t>(offset));
}

// A session whose commands the plan sees first.
class PlannedSession final : public FrontSession {
public:
    PlannedSession(FaultPlan& plan, const TEEC_UUID& uuid, std::unique_ptr<FrontSession> behind)
        : plan_(plan), uuid_(uuid), behind_(std::move(behind))
    {
    }

    InvokeAnswer invoke(InvokeRequest& request) override
    {
        // A dead session's calls count for no rule.
        if (!alive())
            return {Delivery::StatusOnly, {TEEC_ERROR_TARGET_DEAD, TEEC_ORIGIN_TEE}};
        const FaultRule* rule = plan_.on_invoke(uuid_, request.command);
        if (!rule)
            return behind_->invoke(request);
        switch (rule->action) {
        case RuleAction::Fail:
            return {Delivery::StatusOnly, {rule->code, rule->origin}};
        case RuleAction::Hangup:
            return {Delivery::HangUp};
        case RuleAction::Die:
            behind_.reset();
            return {Delivery::StatusOnly, {TEEC_ERROR_TARGET_DEAD, TEEC_ORIGIN_TEE}};
        case RuleAction::Reply:
            return {Delivery::WithParams,
                    apply_reply_rule(rule->fields, request.params, request.client_sizes)};
        case RuleAction::Patch:
            break;
        }
        InvokeAnswer answer = behind_->invoke(request);
        if (answer.delivery != Delivery::WithParams)
            return answer;
        apply_patch_rule(rule->fields, request.params, request.client_sizes, answer.status);
        return answer;
    }

    bool alive() const override { return behind_ && behind_->alive(); }

private:
    FaultPlan& plan_;
    const TEEC_UUID uuid_;
    std::unique_ptr<FrontSession> behind_;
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
            return {true, {TEEC_SUCCESS, TEEC_ORIGIN_TEE}, nullptr};
        return {false, {rule->code, rule->origin}, nullptr};
    }
    OpenAnswer answer = behind_.open_session(uuid, login);
    if (answer.session)
        answer.session = std::make_unique<PlannedSession>(plan_, uuid, std::move(answer.session));
    return answer;
}

wire::ResultAndOrigin
apply_reply_rule(const ReplyFields& fields, TaParams& params,
                 const std::array<uint64_t, TEEC_CONFIG_PAYLOAD_REF_COUNT>& client_sizes)
{
    for (size_t k = 0; k < params.size(); ++k) {
        const SlotFields& given = fields.slots[k];
        TaParam& param = params[k];
        param.a = given.a.value_or(0);
        param.b = given.b.value_or(0);
        param.memory.zero(); // costs nothing where the TA never wrote
        if (given.memory)
            write_clipped(param.memory, 0, *given.memory, client_sizes[k]);
        param.size = given.size ? *given.size : given.memory ? given.memory->size() : client_sizes[k];
    }
    return {fields.result.value_or(TEEC_SUCCESS), fields.origin.value_or(TEEC_ORIGIN_TRUSTED_APP)};
}

void apply_patch_rule(const ReplyFields& fields, TaParams& params,
                      const std::array<uint64_t, TEEC_CONFIG_PAYLOAD_REF_COUNT>& client_sizes,
                      wire::ResultAndOrigin& status)
{
    if (fields.result)
        status.result = *fields.result;
    if (fields.origin)
        status.origin = *fields.origin;
    for (size_t k = 0; k < params.size(); ++k) {
        const SlotFields& given = fields.slots[k];
        TaParam& param = params[k];
        if (given.a)
            param.a = *given.a;
        if (given.b)
            param.b = *given.b;
        if (given.memory)
            write_clipped(param.memory, given.memory_offset, *given.memory, client_sizes[k]);
        if (given.size)
            param.size = *given.size;
    }
}

} // namespace emu::daemon

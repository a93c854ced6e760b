// The fault plan in front of the secure world: the same front, whose context handshakes,
// session openings and commands the plan's rules may fail, answer, patch, kill or hang up on
// (fault_plan.h says how) before, instead of or after the sessions behind it.
#pragma once

#include "fault_plan.h"
#include "secure_world_front.h"

#include <array>
#include <cstdint>

namespace emu::daemon {

class PlannedFaults final : public SecureWorldFront {
public:
    // Both outlive this front and every session it opens.
    PlannedFaults(FaultPlan& plan, SecureWorldFront& behind) : plan_(plan), behind_(behind) {}

    TEEC_Result initialize_context() override;
    OpenAnswer open_session(const TEEC_UUID& uuid, uint32_t login) override;

private:
    FaultPlan& plan_;
    SecureWorldFront& behind_;
};

// Builds the reply of a `reply` rule in place of the TA's. client_sizes are the sizes the
// client gave each memory reference.
wire::ResultAndOrigin
apply_reply_rule(const ReplyFields& fields, TaParams& params,
                 const std::array<uint64_t, TEEC_CONFIG_PAYLOAD_REF_COUNT>& client_sizes);

// Overwrites the given fields of a reply the TA made.
void apply_patch_rule(const ReplyFields& fields, TaParams& params,
                      const std::array<uint64_t, TEEC_CONFIG_PAYLOAD_REF_COUNT>& client_sizes,
                      wire::ResultAndOrigin& status);

} // namespace emu::daemon

/*
 * Builds the descriptor of a trusted app whose one command adds one to a value the caller passes
 * in and reads back. Each opened session gets its own CounterTa, which holds no data, so sessions
 * cannot affect one another.
 */
#include "counter_ta.h"

#include "common/uuid_text.h"
#include "counter_ta_interface.h"

namespace emu {
namespace {

class CounterTa final : public TrustedApp {
public:
    TEEC_Result invoke(uint32_t command, uint32_t param_types, TaParams& params) override
    {
        if (command != bumpcheck::INC_VALUE)
            return TEEC_ERROR_NOT_SUPPORTED;
        // The whole type word is compared, so the three unused slots must be declared as TEEC_NONE
        // too.
        if (param_types != TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE))
            return TEEC_ERROR_BAD_PARAMETERS;
        params[0].a += 1; // unsigned: wraps
        return TEEC_SUCCESS;
    }
};

} // namespace

TaDescriptor make_counter_ta()
{
    TaDescriptor descriptor;
    descriptor.name = "counter";
    // The interface header's UUID is a well-formed constant.
    descriptor.uuid = *parse_uuid(bumpcheck::COUNTER_TA_UUID);
    descriptor.open_session = []() -> std::expected<std::unique_ptr<TrustedApp>, TEEC_Result> {
        return std::make_unique<CounterTa>();
    };
    return descriptor;
}

} // namespace emu

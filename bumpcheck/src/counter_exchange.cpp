#include "counter_exchange.h"

#include "counter_ta_interface.h"

#include <common/exit_status.h>
#include <common/output.h>
#include <tee/tee_context.h>
#include <tee/uuid.h>

#include <fmt/format.h>

namespace bumpcheck {

std::expected<void, ExchangeFailure> run_exchange()
{
    auto context = tee::TeeContext::create();
    if (!context)
        return std::unexpected(context.error());
    auto uuid = tee::uuid_from_text(COUNTER_TA_UUID);
    if (!uuid)
        return std::unexpected(uuid.error());
    auto session = context->open_session(*uuid);
    if (!session)
        return std::unexpected(session.error());

    tee::TeeOperation operation;
    operation.params[0] = tee::TeeParam::value_inout(41, 0);
    if (auto invoked = session->invoke(INC_VALUE, operation); !invoked)
        return std::unexpected(invoked.error());

    const uint32_t returned = operation.params[0].a;
    if (auto printed = common::out("INC_VALUE: 41 -> {}\n", returned); !printed)
        return std::unexpected(printed.error());
    if (returned != 42) {
        auto stop = common::internal_stop(
            fmt::format("assertion `left == right` failed: TA 返回错误\n  left: {}\n right: {}", returned, 42));
        (void)common::report_stop(stop);
        return std::unexpected(CheckFailed{});
    }
    if (auto printed = common::out("ALL OK\n"); !printed)
        return std::unexpected(printed.error());
    return {};
}

int bumpcheck_main()
{
    auto outcome = run_exchange();
    if (outcome)
        return common::EXIT_OK;
    struct Report {
        int operator()(const tee::TeeError& error) const
        {
            // Nothing is left to report a failure of this line to.
            (void)common::write_stderr_raw(fmt::format("Error: {}\n", error.display_text()));
            return common::EXIT_REPORTED_FAILURE;
        }
        int operator()(const common::Stop& stop) const { return common::report_stop(stop); }
        int operator()(CheckFailed) const { return common::EXIT_INTERNAL_STOP; }
    };
    return std::visit(Report{}, outcome.error());
}

} // namespace bumpcheck

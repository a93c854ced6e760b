#include "counter_exchange.h"

#include "counter_ta_interface.h"

#include <base/try.h>
#include <common/exit_status.h>
#include <common/output.h>
#include <tee/tee_context.h>
#include <tee/uuid.h>

#include <fmt/format.h>

namespace bumpcheck {

common::Outcome<> run_exchange()
{
    auto context = KEYSTOW_TRY(tee::TeeContext::create());
    const TEEC_UUID uuid = KEYSTOW_TRY(tee::uuid_from_text(COUNTER_TA_UUID));
    auto session = KEYSTOW_TRY(context.open_session(uuid));

    tee::TeeOperation operation;
    operation.params[0] = tee::TeeParam::value_inout(41, 0);
    KEYSTOW_TRY(session.invoke(INC_VALUE, operation));

    const uint32_t returned = operation.params[0].a;
    KEYSTOW_TRY(common::out("INC_VALUE: 41 -> {}\n", returned));
    // The failed check is reported at once, with the session still open; the stop then
    // releases everything on its way out.
    if (returned != 42)
        return std::unexpected(common::report_stop_now(common::internal_stop(fmt::format(
            "assertion `left == right` failed: TA 返回错误\n  left: {}\n right: {}", returned, 42))));
    return common::out("ALL OK\n");
}

int bumpcheck_main()
{
    return common::finish_run(run_exchange(), "Error: ", common::UnwritableErrorLine::Ignore);
}

} // namespace bumpcheck

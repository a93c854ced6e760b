// info, provision, rotate and zeroize: one TA command each on one session. The front end
// checks no state beforehand and treats no result code specially; the TA decides.
#include "commands.h"
#include "connection.h"
#include "sealing_client.h"
#include "sealing_ta_interface.h"

#include <common/output.h>

#include <string_view>

namespace keystow {
namespace {

Outcome<> run_parameterless(SealingTaCommand command, std::string_view success_line)
{
    auto connection = KEYSTOW_TRY(connect_sealing_ta());
    KEYSTOW_TRY(send_parameterless_command(connection.session, command));
    return common::print_stdout_text(success_line);
}

} // namespace

Outcome<> cmd_info()
{
    auto connection = KEYSTOW_TRY(connect_sealing_ta());
    const InfoRecord info = KEYSTOW_TRY(query_info(connection.session));
    return print_info(info);
}

Outcome<> cmd_provision()
{
    return run_parameterless(SealingTaCommand::Provision, "provision: OK\n");
}

Outcome<> cmd_rotate()
{
    return run_parameterless(SealingTaCommand::Rotate, "rotate: 新 root key 已生效，旧 blob 全部失效\n");
}

Outcome<> cmd_zeroize()
{
    return run_parameterless(SealingTaCommand::Zeroize, "zeroize: root key 与水位线已删除\n");
}

} // namespace keystow

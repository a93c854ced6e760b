// The self-test: three sessions on one context. Stage 1 provisions when needed and seals;
// stage 2 unseals in a fresh session (the key must live in the TA's storage, not in the
// session) and checks that an altered blob is refused; stage 3 runs the TA's own self-test.
#include "selftest.h"

#include "blob_header.h"
#include "commands.h"
#include "sealing_client.h"
#include "sealing_ta_interface.h"

#include <common/output.h>
#include <tee/tee_context.h>
#include <tee/uuid.h>

#include <fmt/format.h>

#include <algorithm>

namespace keystow {

std::string format_bitmap_line(uint64_t bitmap)
{
    auto bit = [&](unsigned n) { return (bitmap >> n) & 1; };
    return fmt::format("  bitmap = 0b{:05b}  [seal={} unseal={} match={} tamper_rej={} rollback_rej={}]\n",
                       bitmap, bit(SELFTEST_SEAL_BIT), bit(SELFTEST_UNSEAL_BIT), bit(SELFTEST_MATCH_BIT),
                       bit(SELFTEST_TAMPER_REJECTED_BIT), bit(SELFTEST_ROLLBACK_REJECTED_BIT));
}

namespace {

// Stages 2 and 3 take the UUID from the client's own conversion.
Outcome<tee::TeeSession> open_later_session(tee::TeeContext& context)
{
    const TEEC_UUID uuid = KEYSTOW_TRY(sealing_ta_uuid());
    return KEYSTOW_TRY(context.open_session(uuid));
}

Outcome<Bytes> stage_seal(tee::TeeContext& context, const Bytes& plaintext)
{
    KEYSTOW_TRY(common::out("[1/3] 首次会话：provision + seal\n"));
    const TEEC_UUID uuid = KEYSTOW_TRY(tee::uuid_from_text(SEALING_TA_UUID));
    auto session = KEYSTOW_TRY(context.open_session(uuid));

    const InfoRecord info = KEYSTOW_TRY(query_info(session));
    KEYSTOW_TRY(print_info(info));
    if (info.provisioned()) {
        KEYSTOW_TRY(common::out("  provision: 已存在，跳过（幂等）\n"));
    } else {
        KEYSTOW_TRY(send_parameterless_command(session, SealingTaCommand::Provision));
        KEYSTOW_TRY(common::out("  provision: TA 内生成 root key（普通世界从未见到它）\n"));
    }

    Bytes blob = KEYSTOW_TRY(seal_data(session, plaintext));
    const uint64_t counter = KEYSTOW_TRY(parse_blob_header(blob));
    KEYSTOW_TRY(
        common::out("  seal: {} B 明文 -> {} B blob, counter={}\n", plaintext.size(), blob.size(), counter));
    return blob;
}

Outcome<> stage_unseal_and_tamper(tee::TeeContext& context, const Bytes& plaintext, const Bytes& blob)
{
    KEYSTOW_TRY(common::out("[2/3] 重开会话（等价于 TA 重新加载 / 进程重启）后解封\n"));
    auto session = KEYSTOW_TRY(open_later_session(context));

    const Bytes unsealed = KEYSTOW_TRY(unseal_blob(session, blob));
    if (unsealed != plaintext)
        return std::unexpected(Failure("unseal 回来的明文与原文不一致"));
    KEYSTOW_TRY(common::out("  unseal: {} B，内容一致（密钥只可能来自 secure storage）\n", unsealed.size()));

    Bytes tampered = blob;
    tampered[TAMPER_INDEX] ^= 0x01; // always present: the blob of the 43-byte text is 95 bytes
    auto refused = unseal_blob(session, tampered);
    if (refused)
        return std::unexpected(Failure("篡改过的 blob 竟然解开了"));
    // Refusal is the expected outcome here; a stop on the way still ends the run.
    if (refused.error().is_stop())
        return std::unexpected(std::move(refused).error());
    return common::out("  tamper: 已被拒绝（{}）\n", refused.error().text());
}

Outcome<> stage_ta_self_test(tee::TeeContext& context)
{
    KEYSTOW_TRY(common::out("[3/3] TA 内部自检（seal/unseal/篡改/回滚，全在安全世界）\n"));
    auto session = KEYSTOW_TRY(open_later_session(context));
    const uint64_t bitmap = KEYSTOW_TRY(run_self_test(session));
    KEYSTOW_TRY(common::print_stdout_text(format_bitmap_line(bitmap)));
    if ((bitmap & SELFTEST_PASS_MASK) != SELFTEST_PASS_MASK)
        return std::unexpected(Failure(fmt::format("TA 自检未全通过: 0b{:05b}", bitmap)));
    return {};
}

} // namespace

Outcome<> cmd_selftest()
{
    auto context = KEYSTOW_TRY(tee::TeeContext::create());
    const Bytes plaintext(SELFTEST_PLAINTEXT.begin(), SELFTEST_PLAINTEXT.end());

    const Bytes blob = KEYSTOW_TRY(stage_seal(context, plaintext));
    KEYSTOW_TRY(stage_unseal_and_tamper(context, plaintext, blob));
    KEYSTOW_TRY(stage_ta_self_test(context));
    // Session 3 is closed by now; the marker follows.
    return common::out("KEYSTOW_ALL_OK\n");
}

} // namespace keystow

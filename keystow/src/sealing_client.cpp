/*
 * Turns each sealing TA command into one invocation on a session the caller has opened. A command
 * with a reply sizes its buffer first, places it in an output slot and passes the operation to
 * send, which leaves early with the TEE's failure, so a reply is decoded or returned only after
 * success. Info and self-test replies have fixed sizes, while seal and unseal derive theirs from
 * the input length and BLOB_OVERHEAD.
 */
#include "sealing_client.h"

#include "seal_error.h"
#include "sealing_ta_interface.h"

#include <base/byte_order.h>
#include <common/output.h>
#include <common/stop.h>
#include <tee/uuid.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

namespace keystow {
namespace {

// Sends one command; a TEE failure becomes its display text.
Outcome<> send(tee::TeeSession& session, SealingTaCommand command, tee::TeeOperation& operation)
{
    KEYSTOW_TRY(session.invoke(std::to_underlying(command), operation));
    return {};
}

// A zero-filled buffer of n bytes. A length past what an allocation can describe stops the
// program, as running out of memory does.
Outcome<Bytes> zeroed_buffer(uint64_t n)
{
    // Compared as 64 bits, before the cast below could drop high bits where size_t is narrower.
    if (n > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        return std::unexpected(common::internal_stop("capacity overflow"));
    return Bytes(static_cast<size_t>(n));
}

} // namespace

Outcome<TEEC_UUID> sealing_ta_uuid()
{
    return KEYSTOW_TRY(tee::uuid_from_text(SEALING_TA_UUID));
}

InfoRecord decode_info(std::span<const uint8_t, INFO_REPLY_SIZE> reply)
{
    InfoRecord info;
    // Replies are big-endian: bytes 00 03 at offset 2 give flags 0x0003.
    info.flags = base::load_be16(reply.subspan(INFO_FLAGS_OFFSET, 2));
    std::copy_n(reply.begin() + INFO_DEV_TAG_OFFSET, DEV_TAG_SIZE, info.dev_tag.begin());
    info.seal_floor = base::load_be64(reply.subspan(INFO_SEAL_FLOOR_OFFSET, 8));
    info.accepted = base::load_be64(reply.subspan(INFO_ACCEPTED_OFFSET, 8));
    return info;
}

std::string format_info_line(const InfoRecord& info)
{
    std::string dev_tag;
    // Two digits a byte keep leading zeros: 0x0a prints as "0a", and the 8-byte tag as 16 digits.
    for (uint8_t byte : info.dev_tag)
        fmt::format_to(std::back_inserter(dev_tag), "{:02x}", byte);
    return fmt::format("info: ver={}.{} flags=0x{:04x} dev_tag={} seal_floor={} accepted={} provisioned={}\n",
                       INFO_FORMAT_MAJOR, INFO_FORMAT_MINOR, info.flags, dev_tag, info.seal_floor,
                       info.accepted, info.provisioned());
}

Outcome<InfoRecord> query_info(tee::TeeSession& session)
{
    std::array<uint8_t, INFO_REPLY_SIZE> reply{};
    tee::TeeOperation operation;
    operation.params[0] = tee::TeeParam::temp_output(reply);
    KEYSTOW_TRY(send(session, SealingTaCommand::Info, operation));
    return decode_info(reply);
}

Outcome<> print_info(const InfoRecord& info)
{
    return common::print_stdout_text(format_info_line(info));
}

Outcome<Bytes> seal_data(tee::TeeSession& session, std::span<const uint8_t> plaintext)
{
    // A memory reference carries a 32-bit size: a longer blob could not be described to the
    // TA, and passing it truncated would seal something else.
    const uint64_t blob_size = uint64_t{plaintext.size()} + BLOB_OVERHEAD;
    // The overhead is 52 bytes, so the longest plaintext that passes is 4294967295 - 52 =
    // 4294967243 bytes.
    if (blob_size > std::numeric_limits<uint32_t>::max())
        return std::unexpected(SealError::PlaintextTooLarge);
    // The size must be exact: the TA answers a larger output with TEE_ERROR_BAD_PARAMETERS and a
    // smaller one with TEE_ERROR_SHORT_BUFFER.
    Bytes blob = KEYSTOW_TRY(zeroed_buffer(blob_size));
    tee::TeeOperation operation;
    operation.params[0] = tee::TeeParam::temp_input(plaintext);
    operation.params[1] = tee::TeeParam::temp_output(blob);
    KEYSTOW_TRY(send(session, SealingTaCommand::Seal, operation));
    return blob;
}

Outcome<Bytes> unseal_blob(tee::TeeSession& session, std::span<const uint8_t> blob)
{
    // Must precede the subtraction: sizes are unsigned, so 51 - 52 would wrap to a huge length.
    // Exactly 52 bytes passes and asks for an empty plaintext.
    if (blob.size() < BLOB_OVERHEAD)
        return std::unexpected(Failure(fmt::format("blob 太短（{} B）", blob.size())));
    Bytes plaintext = KEYSTOW_TRY(zeroed_buffer(blob.size() - BLOB_OVERHEAD));
    tee::TeeOperation operation;
    operation.params[0] = tee::TeeParam::temp_input(blob);
    operation.params[1] = tee::TeeParam::temp_output(plaintext);
    KEYSTOW_TRY(send(session, SealingTaCommand::Unseal, operation));
    return plaintext;
}

Outcome<> send_parameterless_command(tee::TeeSession& session, SealingTaCommand command)
{
    tee::TeeOperation operation; // every slot TEEC_NONE
    return send(session, command, operation);
}

Outcome<uint64_t> run_self_test(tee::TeeSession& session)
{
    std::array<uint8_t, SELFTEST_REPLY_SIZE> reply{};
    tee::TeeOperation operation;
    operation.params[0] = tee::TeeParam::temp_output(reply);
    KEYSTOW_TRY(send(session, SealingTaCommand::SelfTest, operation));
    // A failed check is a clear bit in this value, not an error here; the caller compares it with
    // SELFTEST_PASS_MASK.
    return base::load_be64(reply);
}

} // namespace keystow

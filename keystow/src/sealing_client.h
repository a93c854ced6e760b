// The normal-world side of the sealing TA protocol: one stateless operation per command that
// carries data, the decoding of the TA's replies, and the info line. None of them opens or
// closes a session, retries, or keeps anything between calls.
#pragma once

#include "outcome.h"
#include "sealing_ta_interface.h"

#include <base/byte_buffer.h>

#include <tee/tee_context.h>

#include <tee_client_api.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace keystow {

using Bytes = base::ByteBuffer;

struct InfoRecord {
    uint16_t flags = 0; // INFO_FLAG_PROVISIONED: a root key exists; the others are shown, not interpreted
    std::array<uint8_t, DEV_TAG_SIZE> dev_tag{};
    uint64_t seal_floor = 0;
    uint64_t accepted = 0;

    bool provisioned() const { return (flags & INFO_FLAG_PROVISIONED) != 0; }
};

// The TA's UUID as a TEEC_UUID, or the display text of the conversion's error.
Outcome<TEEC_UUID> sealing_ta_uuid();

InfoRecord decode_info(std::span<const uint8_t, INFO_REPLY_SIZE> reply);
// "info: ver=1.0 flags=0x.... dev_tag=... seal_floor=... accepted=... provisioned=...\n"
std::string format_info_line(const InfoRecord& info);

Outcome<InfoRecord> query_info(tee::TeeSession& session);
Outcome<> print_info(const InfoRecord& info);
// A blob of exactly plaintext.size() + BLOB_OVERHEAD bytes.
Outcome<Bytes> seal_data(tee::TeeSession& session, std::span<const uint8_t> plaintext);
// A plaintext of exactly blob.size() - BLOB_OVERHEAD bytes.
Outcome<Bytes> unseal_blob(tee::TeeSession& session, std::span<const uint8_t> blob);
Outcome<uint64_t> run_self_test(tee::TeeSession& session);
// Sends one of the commands that carry no parameters (provision, rotate, zeroize).
Outcome<> send_parameterless_command(tee::TeeSession& session, SealingTaCommand command);

} // namespace keystow

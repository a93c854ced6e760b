// The small messages of the protocol (handshake, session opening, errors). The Invoke
// messages are built and read where their parameters live: in the client library and in the
// daemon.
#pragma once

#include "wire_protocol.h"

#include <tee_client_api.h>

namespace emu::wire {

struct OpenSessionRequest {
    TEEC_UUID uuid{};
    uint32_t login = 0;
};

FrameBuilder encode_hello(HelloPurpose purpose);
// `result`: 0, or the code TEEC_InitializeContext returns.
FrameBuilder encode_hello_reply(uint32_t result);
FrameBuilder encode_open_session(const OpenSessionRequest& request);
FrameBuilder encode_open_reply(const ResultAndOrigin& reply);
FrameBuilder encode_error(ErrorReason reason);

// Each reads the whole payload of a frame whose header announced the message.
std::expected<HelloPurpose, WireError> decode_hello(PayloadReader& reader);
std::expected<uint32_t, WireError> decode_hello_reply(PayloadReader& reader);
std::expected<OpenSessionRequest, WireError> decode_open_session(PayloadReader& reader);
std::expected<ResultAndOrigin, WireError> decode_open_reply(PayloadReader& reader);

void put_uuid(FrameBuilder& frame, const TEEC_UUID& uuid);
TEEC_UUID get_uuid(PayloadReader& reader);

} // namespace emu::wire

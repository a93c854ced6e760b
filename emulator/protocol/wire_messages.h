// The small messages of the protocol (handshake, session opening, errors). The Invoke
// messages are built and read where their parameters live: in the client library and in the
// daemon.
#pragma once

#include "wire_protocol.h"

#include <tee_client_api.h>

namespace emu::wire {

struct Hello {
    uint16_t min_version = MIN_VERSION;
    uint16_t max_version = MAX_VERSION;
    HelloPurpose purpose = HelloPurpose::Session;
};

struct HelloReply {
    uint32_t result = 0;
    uint16_t version = 0;
};

struct OpenSessionRequest {
    TEEC_UUID uuid{};
    uint32_t login = 0;
};

FrameBuilder encode_hello(const Hello& hello);
FrameBuilder encode_hello_reply(const HelloReply& reply);
FrameBuilder encode_open_session(const OpenSessionRequest& request, uint16_t version);
FrameBuilder encode_open_reply(const ResultAndOrigin& reply, uint16_t version);
FrameBuilder encode_error(ErrorReason reason, uint16_t version);

// Each reads the whole payload of a frame whose header announced the message.
std::expected<Hello, WireError> decode_hello(PayloadReader& reader);
std::expected<HelloReply, WireError> decode_hello_reply(PayloadReader& reader);
std::expected<OpenSessionRequest, WireError> decode_open_session(PayloadReader& reader);
std::expected<ResultAndOrigin, WireError> decode_open_reply(PayloadReader& reader);

void put_uuid(FrameBuilder& frame, const TEEC_UUID& uuid);
TEEC_UUID get_uuid(PayloadReader& reader);

} // namespace emu::wire

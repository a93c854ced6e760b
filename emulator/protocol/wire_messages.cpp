#include "wire_messages.h"

#include <base/try.h>

namespace emu::wire {
namespace {

// Releases the value only if no read failed and the payload was used up exactly. Otherwise the
// reader's error is returned and the half-filled value is dropped.
template <typename T>
std::expected<T, WireError> finished(const PayloadReader& reader, T value)
{
    KEYSTOW_TRY(reader.finish());
    return value;
}

} // namespace

void put_uuid(FrameBuilder& frame, const TEEC_UUID& uuid)
{
    frame.u32(uuid.timeLow);
    frame.u16(uuid.timeMid);
    frame.u16(uuid.timeHiAndVersion);
    // These eight are plain bytes with no byte order, unlike the three integers before them. The
    // UUID takes 4 + 2 + 2 + 8 = 16 bytes.
    for (uint8_t byte : uuid.clockSeqAndNode)
        frame.u8(byte);
}

// Failure does not show in the return value: fields that could not be read stay zero, so the
// caller has to consult the reader before using the UUID.
TEEC_UUID get_uuid(PayloadReader& reader)
{
    TEEC_UUID uuid{};
    uuid.timeLow = reader.u32();
    uuid.timeMid = reader.u16();
    uuid.timeHiAndVersion = reader.u16();
    reader.bytes(uuid.clockSeqAndNode);
    return uuid;
}

FrameBuilder encode_hello(HelloPurpose purpose)
{
    FrameBuilder frame(MessageType::Hello);
    frame.u32(static_cast<uint32_t>(purpose));
    return frame;
}

FrameBuilder encode_hello_reply(uint32_t result)
{
    FrameBuilder frame(MessageType::HelloReply);
    frame.u32(result);
    return frame;
}

FrameBuilder encode_open_session(const OpenSessionRequest& request)
{
    FrameBuilder frame(MessageType::OpenSession);
    put_uuid(frame, request.uuid);
    frame.u32(request.login);
    return frame;
}

FrameBuilder encode_open_reply(const ResultAndOrigin& reply)
{
    FrameBuilder frame(MessageType::OpenReply);
    frame.u32(reply.result);
    frame.u32(reply.origin);
    return frame;
}

FrameBuilder encode_error(ErrorReason reason)
{
    FrameBuilder frame(MessageType::Error);
    frame.u32(static_cast<uint32_t>(reason));
    return frame;
}

std::expected<HelloPurpose, WireError> decode_hello(PayloadReader& reader)
{
    uint32_t purpose = reader.u32();
    if (reader.ok() && purpose > static_cast<uint32_t>(HelloPurpose::Session))
        reader.fail(WireErrc::Malformed, "unknown handshake purpose " + std::to_string(purpose));
    return finished(reader, static_cast<HelloPurpose>(purpose));
}

std::expected<uint32_t, WireError> decode_hello_reply(PayloadReader& reader)
{
    uint32_t result = reader.u32();
    return finished(reader, result);
}

std::expected<OpenSessionRequest, WireError> decode_open_session(PayloadReader& reader)
{
    OpenSessionRequest request;
    request.uuid = get_uuid(reader);
    request.login = reader.u32();
    return finished(reader, request);
}

std::expected<ResultAndOrigin, WireError> decode_open_reply(PayloadReader& reader)
{
    ResultAndOrigin reply;
    reply.result = reader.u32();
    reply.origin = reader.u32();
    return finished(reader, reply);
}

} // namespace emu::wire

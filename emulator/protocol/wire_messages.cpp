/*
 * Translates the small protocol messages between structs and frame payloads. Encoders append
 * fields to a FrameBuilder, and decoders take them from a PayloadReader in the same order, since
 * nothing in the payload names a field. A decoder reads straight through without checking each
 * step, because a failed read yields zero and the reader remembers the failure; the shared last
 * step then turns that state into a value or an error.
 */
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

FrameBuilder encode_hello(const Hello& hello)
{
    // No version parameter here, as no version has been agreed when this is sent.
    FrameBuilder frame(MessageType::Hello, HANDSHAKE_VERSION);
    frame.u16(hello.min_version);
    frame.u16(hello.max_version);
    frame.u32(static_cast<uint32_t>(hello.purpose));
    return frame;
}

FrameBuilder encode_hello_reply(const HelloReply& reply)
{
    FrameBuilder frame(MessageType::HelloReply, HANDSHAKE_VERSION);
    frame.u32(reply.result);
    frame.u16(reply.version);
    // The reserved field, which brings the payload to 8 bytes.
    frame.u16(0);
    return frame;
}

FrameBuilder encode_open_session(const OpenSessionRequest& request, uint16_t version)
{
    FrameBuilder frame(MessageType::OpenSession, version);
    put_uuid(frame, request.uuid);
    frame.u32(request.login);
    return frame;
}

FrameBuilder encode_open_reply(const ResultAndOrigin& reply, uint16_t version)
{
    FrameBuilder frame(MessageType::OpenReply, version);
    frame.u32(reply.result);
    frame.u32(reply.origin);
    return frame;
}

FrameBuilder encode_error(ErrorReason reason, uint16_t version)
{
    FrameBuilder frame(MessageType::Error, version);
    frame.u32(static_cast<uint32_t>(reason));
    return frame;
}

std::expected<Hello, WireError> decode_hello(PayloadReader& reader)
{
    Hello hello;
    hello.min_version = reader.u16();
    hello.max_version = reader.u16();
    uint32_t purpose = reader.u32();
    // The value is unsigned and Session is the highest purpose, so one upper bound is enough: 0
    // and 1 pass, 2 is refused.
    if (reader.ok() && purpose > static_cast<uint32_t>(HelloPurpose::Session))
        reader.fail(WireErrc::Malformed, "unknown handshake purpose " + std::to_string(purpose));
    // Equal bounds are a valid range of one version, while 2 to 1 is refused. Whether the range
    // suits this side is left to the caller.
    if (reader.ok() && hello.min_version > hello.max_version)
        reader.fail(WireErrc::Malformed, "empty range of protocol versions");
    // This also runs for a refused number, but the recorded failure keeps the result from reaching
    // the caller.
    hello.purpose = static_cast<HelloPurpose>(purpose);
    return finished(reader, hello);
}

std::expected<HelloReply, WireError> decode_hello_reply(PayloadReader& reader)
{
    HelloReply reply;
    reply.result = reader.u32();
    reply.version = reader.u16();
    // The reserved field is consumed with its value ignored. Left unread, its 2 bytes would make
    // finish() report Malformed.
    reader.u16();
    return finished(reader, reply);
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

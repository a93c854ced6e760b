// The protocol between the TEE Client API library and the emulated secure world's daemon.
// Both ship together, so there is one version of it; a frame of another is refused.
//
// Transport: a Unix stream socket. Every message is one frame; every integer is little-endian.
//
// Frame header, 12 bytes:
//   [0,4)   magic  0x4545544B ("KTEE" in wire order)
//   [4,6)   protocol version (PROTOCOL_VERSION)
//   [6,8)   message type (MessageType)
//   [8,12)  payload length in bytes
// The receiver checks magic, version, type and length against its cap (default 256 MiB)
// before it reads anything of the payload; the daemon then holds memory only for the bytes
// that have arrived, never for the length a header announces.
//
// A connection starts with the handshake: the client sends Hello, the daemon answers
// HelloReply. A connection made by TEEC_InitializeContext ends after the handshake;
// TEEC_OpenSession makes a connection of its own that carries one OpenSession and then the
// session's Invokes until the client closes it (so one session's death costs only that
// session, and sessions of one context run in parallel). A daemon that cannot serve one more
// connection answers HelloReply with TEEC_ERROR_BUSY as soon as it accepts it, without reading
// the Hello, and closes it.
//
// Payloads:
//   Hello          u32 purpose (HelloPurpose)
//   HelloReply     u32 result (0, or the code TEEC_InitializeContext returns)
//   OpenSession    uuid (u32 timeLow, u16 timeMid, u16 timeHiAndVersion, 8 bytes
//                  clockSeqAndNode), u32 login method
//   OpenReply      u32 result, u32 origin
//   Invoke         u32 command, u32 param types, then per slot 0..3 by its type:
//                    value (1, 2, 3)   u32 a, u32 b
//                    memref (5, 6, 7)  u64 size, then for 5 and 7 `size` bytes
//                    none (0)          nothing
//   InvokeReply    u32 result, u32 origin, u32 flags; with REPLY_HAS_PARAMS, per slot by the
//                  type the request gave it:
//                    value output/inout (2, 3)   u32 a, u32 b
//                    memref output/inout (6, 7)  u64 reported size, u64 count, `count` bytes
//                                                (count <= the client's size)
//                    anything else               nothing
//                  Without the flag (the TA did not run) the client's operation is untouched.
//   Error          u32 reason (ErrorReason); the sender closes the connection after it.
//
// Only the memref types of temporary memory travel, their bytes in the frame: the client
// library turns registered memory references into them, as a TEE driver does. (Shared memory
// handed over beside the frame was tried and lost: PERFORMANCE.md, "Tried, measured, not kept".)
//
// The memory references of one Invoke may add up to at most max_memref_total(cap) bytes, so
// both the request and the reply fit in a frame.
#pragma once

#include <base/param_types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace emu::wire {

inline constexpr uint32_t FRAME_MAGIC = 0x4545544Bu;
inline constexpr uint16_t PROTOCOL_VERSION = 1;
inline constexpr size_t FRAME_HEADER_SIZE = 12;
inline constexpr uint32_t DEFAULT_MAX_PAYLOAD = 256u << 20;
// Room for the fixed fields of an Invoke or its reply beside the memory references.
inline constexpr uint32_t FIXED_FIELDS_RESERVE = 4096;

enum class MessageType : uint16_t {
    Hello = 1,
    HelloReply = 2,
    OpenSession = 3,
    OpenReply = 4,
    Invoke = 5,
    InvokeReply = 6,
    Error = 7,
};

enum class HelloPurpose : uint32_t {
    Context = 0, // TEEC_InitializeContext checking that the secure world is there
    Session = 1, // the connection of one session
};

enum class ErrorReason : uint32_t {
    Malformed = 1,  // a frame or payload that does not decode
    Oversize = 2,   // a frame beyond the receiver's cap
    OutOfOrder = 3, // a message the connection's state does not allow
};

inline constexpr uint32_t REPLY_HAS_PARAMS = 1u;

// Parameter types travel as they are numbered (the TEEC values of NONE, VALUE_* and
// MEMREF_TEMP_*).
using base::carries_input;
using base::carries_output;
using base::is_memref;
using base::is_value;
using base::PARAM_MEMREF_INOUT;
using base::PARAM_MEMREF_INPUT;
using base::PARAM_MEMREF_OUTPUT;
using base::PARAM_NONE;
using base::PARAM_VALUE_INOUT;
using base::PARAM_VALUE_INPUT;
using base::PARAM_VALUE_OUTPUT;
using base::slot_type;
inline constexpr size_t SLOT_COUNT = 4;

// Four known slot types and nothing above bit 15.
bool valid_param_types(uint32_t param_types);

inline uint64_t max_memref_total(uint32_t max_payload)
{
    return max_payload - FIXED_FIELDS_RESERVE;
}

// When a frame must have been read or sent whole.
using Deadline = std::chrono::steady_clock::time_point;
// The time left until `deadline` in whole milliseconds (rounded up) for poll(); 0 once passed.
int milliseconds_until(Deadline deadline);

enum class WireErrc {
    Closed,    // the peer closed the connection between frames
    Truncated, // the peer closed the connection inside a frame
    Io,        // the socket failed
    BadMagic,
    BadVersion,
    UnknownType,
    Oversize,
    Malformed, // a payload that does not decode
    TimedOut,  // a frame was not read or sent whole by its deadline
    NoRoom,    // the receiver cannot hold the payload now; the rest of it can be skipped
};

// A TEE Client API result and where it arose (TEEC_ORIGIN_*), as every reply carries them and
// as each layer from the wire to the TA's front hands them on.
struct ResultAndOrigin {
    uint32_t result = 0;
    uint32_t origin = 0;
    bool operator==(const ResultAndOrigin&) const = default;
};

struct WireError {
    WireErrc code = WireErrc::Malformed;
    std::string detail;
};

struct FrameHeader {
    uint16_t version = PROTOCOL_VERSION;
    MessageType type = MessageType::Hello;
    uint32_t length = 0;
};

std::array<uint8_t, FRAME_HEADER_SIZE> encode_header(const FrameHeader& header);
// Checks everything but whether the type fits the connection's state.
std::expected<FrameHeader, WireError> decode_header(std::span<const uint8_t, FRAME_HEADER_SIZE> bytes,
                                                    uint32_t max_payload);

// Where frames are read from: a socket, or bytes in memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills `out` completely. End of input before the first byte is Closed, after it Truncated.
    virtual std::expected<void, WireError> read_exact(std::span<uint8_t> out) = 0;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    std::expected<void, WireError> read_exact(std::span<uint8_t> out) override;

private:
    std::span<const uint8_t> bytes_;
};

std::expected<FrameHeader, WireError> read_header(ByteSource& source, uint32_t max_payload);

// Reads one payload field by field, never past the payload's length. The first failure is
// kept: later reads return zero and read nothing, and error() reports it.
class PayloadReader {
public:
    PayloadReader(ByteSource& source, uint32_t length) : source_(source), remaining_(length) {}
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    // Reads exactly out.size() bytes straight into `out`, if that many remain.
    void bytes(std::span<uint8_t> out);
    // Reads and drops the rest of the payload, so that the next frame can be read.
    void discard_rest();
    void fail(WireErrc code, std::string detail);
    uint64_t remaining() const { return remaining_; }
    bool ok() const { return !error_; }
    // The first failure, or Malformed if the payload has bytes left over.
    std::expected<void, WireError> finish() const;

private:
    bool take(std::span<uint8_t> out);

    ByteSource& source_;
    uint64_t remaining_;
    std::optional<WireError> error_;
};

// One outgoing frame: small fields are copied into the frame, large buffers are referenced
// and sent from where they are (the caller keeps them alive until send()).
class FrameBuilder {
public:
    explicit FrameBuilder(MessageType type);
    void u8(uint8_t value);
    void u16(uint16_t value);
    void u32(uint32_t value);
    void u64(uint64_t value);
    void borrow(std::span<const uint8_t> bytes);
    uint64_t payload_size() const { return payload_size_; }
    // Sends the header and the payload (sendmsg, MSG_NOSIGNAL, partial writes and EINTR
    // handled). With a deadline, a peer that does not take the whole frame by then fails the
    // send with TimedOut instead of holding the sender.
    std::expected<void, WireError> send(int fd, std::optional<Deadline> deadline = std::nullopt) const;
    // The frame as one byte string (tests and diagnostics).
    std::vector<uint8_t> flatten() const;

private:
    struct Piece {
        bool owned;
        size_t offset; // into owned_ when owned
        const uint8_t* data;
        size_t size;
    };
    std::array<uint8_t, FRAME_HEADER_SIZE> header() const;
    void append_owned(const uint8_t* bytes, size_t size);

    MessageType type_;
    std::vector<uint8_t> owned_;
    std::vector<Piece> pieces_;
    uint64_t payload_size_ = 0;
};

} // namespace emu::wire

#include "wire_protocol.h"

#include <base/os_error.h>
#include <base/try.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace emu::wire {
namespace {

// Works byte by byte, so neither the host's byte order nor the pointer's alignment matters. Each
// byte is widened to unsigned before the shift, since a high byte shifted by 24 could overflow a
// signed int. The bytes 4B 54 45 45 give 0x4545544B.
uint32_t load_u32(const uint8_t* p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint16_t load_u16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Writes the low N bytes of the value, lowest first: 258 with N = 2 becomes 02 01. Higher bytes
// are dropped.
template <size_t N>
void store_le(uint8_t* out, uint64_t value)
{
    for (size_t i = 0; i < N; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A range check suffices while the message types are numbered without gaps from Hello to Error. A
// type added after Error has to move the upper bound.
bool known_type(uint16_t type)
{
    return type >= static_cast<uint16_t>(MessageType::Hello) &&
           type <= static_cast<uint16_t>(MessageType::Error);
}

} // namespace

bool valid_param_types(uint32_t param_types)
{
    if (param_types >> 16)
        return false;
    // Each slot takes four bits, slot 0 lowest. 0x0051 is a value input in slot 0, a memref input
    // in slot 1 and two empty slots; 0x0004 is refused, as 4 is neither a value nor a memref type.
    for (size_t slot = 0; slot < SLOT_COUNT; ++slot) {
        uint32_t type = slot_type(param_types, slot);
        if (type != PARAM_NONE && !is_value(type) && !is_memref(type))
            return false;
    }
    return true;
}

std::array<uint8_t, FRAME_HEADER_SIZE> encode_header(const FrameHeader& header)
{
    std::array<uint8_t, FRAME_HEADER_SIZE> out{};
    store_le<4>(out.data(), FRAME_MAGIC);
    store_le<2>(out.data() + 4, header.version);
    store_le<2>(out.data() + 6, static_cast<uint16_t>(header.type));
    store_le<4>(out.data() + 8, header.length);
    return out;
}

std::expected<FrameHeader, WireError> decode_header(std::span<const uint8_t, FRAME_HEADER_SIZE> bytes,
                                                    uint32_t max_payload)
{
    if (load_u32(bytes.data()) != FRAME_MAGIC)
        return std::unexpected(WireError{WireErrc::BadMagic, "not a frame of this protocol"});
    FrameHeader header;
    header.version = load_u16(bytes.data() + 4);
    if (header.version != PROTOCOL_VERSION)
        return std::unexpected(
            WireError{WireErrc::BadVersion, "frame of protocol version " + std::to_string(header.version)});
    uint16_t type = load_u16(bytes.data() + 6);
    if (!known_type(type))
        return std::unexpected(
            WireError{WireErrc::UnknownType, "unknown message type " + std::to_string(type)});
    header.type = static_cast<MessageType>(type);
    header.length = load_u32(bytes.data() + 8);
    if (header.length > max_payload)
        return std::unexpected(WireError{WireErrc::Oversize, "frame of " + std::to_string(header.length) +
                                                                 " bytes exceeds the limit of " +
                                                                 std::to_string(max_payload)});
    return header;
}

std::expected<void, WireError> MemorySource::read_exact(std::span<uint8_t> out)
{
    if (out.empty())
        return {};
    if (bytes_.empty())
        return std::unexpected(WireError{WireErrc::Closed, "end of input"});
    // The short remainder is thrown away and out is left untouched, so the next non-empty read
    // reports Closed.
    if (bytes_.size() < out.size()) {
        bytes_ = {};
        return std::unexpected(WireError{WireErrc::Truncated, "input ends inside a frame"});
    }
    std::memcpy(out.data(), bytes_.data(), out.size());
    bytes_ = bytes_.subspan(out.size());
    return {};
}

std::expected<FrameHeader, WireError> read_header(ByteSource& source, uint32_t max_payload)
{
    std::array<uint8_t, FRAME_HEADER_SIZE> bytes{};
    // Closed passes through unchanged here, which lets a caller tell a connection that ended
    // between frames from one cut off inside a header.
    KEYSTOW_TRY(source.read_exact(bytes));
    return decode_header(bytes, max_payload);
}

// All field reads pass through here, which is what keeps the first error in place and the count of
// remaining bytes right.
bool PayloadReader::take(std::span<uint8_t> out)
{
    if (error_)
        return false;
    // Checked before reading, so that a field never consumes bytes belonging to the next frame.
    if (out.size() > remaining_) {
        fail(WireErrc::Malformed, "payload shorter than its fields");
        return false;
    }
    if (auto read = source_.read_exact(out); !read) {
        WireError error = read.error();
        // The source says Closed when none of this field's bytes came, but the header had promised
        // them, so for the payload the input is cut short.
        if (error.code == WireErrc::Closed)
            error = WireError{WireErrc::Truncated, "connection closed inside a frame"};
        error_ = error;
        return false;
    }
    remaining_ -= out.size();
    return true;
}

uint8_t PayloadReader::u8()
{
    uint8_t value = 0;
    take({&value, 1});
    return error_ ? 0 : value;
}

uint16_t PayloadReader::u16()
{
    uint8_t raw[2]{};
    return take(raw) ? load_u16(raw) : 0;
}

uint32_t PayloadReader::u32()
{
    uint8_t raw[4]{};
    return take(raw) ? load_u32(raw) : 0;
}

uint64_t PayloadReader::u64()
{
    uint8_t raw[8]{};
    if (!take(raw))
        return 0;
    // The low half travels first, as in the rest of the little-endian layout.
    return uint64_t{load_u32(raw)} | uint64_t{load_u32(raw + 4)} << 32;
}

void PayloadReader::bytes(std::span<uint8_t> out)
{
    // The outcome is kept in error_ alone, so the caller must check ok() or finish() before it
    // trusts out.
    take(out);
}

void PayloadReader::discard_rest()
{
    uint8_t sink[4096];
    // Goes in steps of at most 4096 bytes, so a huge payload needs no matching memory: 10000 bytes
    // take reads of 4096, 4096 and 1808. An earlier or new error ends it at once.
    while (!error_ && remaining_ > 0)
        take({sink, static_cast<size_t>(std::min<uint64_t>(remaining_, sizeof sink))});
}

void PayloadReader::fail(WireErrc code, std::string detail)
{
    if (!error_)
        error_ = WireError{code, std::move(detail)};
}

std::expected<void, WireError> PayloadReader::finish() const
{
    if (error_)
        return std::unexpected(*error_);
    if (remaining_ != 0)
        return std::unexpected(
            WireError{WireErrc::Malformed, std::to_string(remaining_) + " bytes after the payload"});
    return {};
}

FrameBuilder::FrameBuilder(MessageType type) : type_(type)
{
    owned_.reserve(64);
}

void FrameBuilder::append_owned(const uint8_t* bytes, size_t size)
{
    // An offset is stored and not a pointer, because owned_ may move when it grows. Neighbouring
    // copied fields merge into one piece: a u32, a u8, a borrowed buffer and a u32 make three
    // pieces, the last at offset 5 of owned_.
    size_t offset = owned_.size();
    owned_.insert(owned_.end(), bytes, bytes + size);
    if (!pieces_.empty() && pieces_.back().owned)
        pieces_.back().size += size;
    else
        pieces_.push_back(Piece{true, offset, nullptr, size});
    payload_size_ += size;
}

void FrameBuilder::u8(uint8_t value)
{
    append_owned(&value, 1);
}

void FrameBuilder::u16(uint16_t value)
{
    uint8_t raw[2];
    store_le<2>(raw, value);
    append_owned(raw, sizeof raw);
}

void FrameBuilder::u32(uint32_t value)
{
    uint8_t raw[4];
    store_le<4>(raw, value);
    append_owned(raw, sizeof raw);
}

void FrameBuilder::u64(uint64_t value)
{
    uint8_t raw[8];
    store_le<8>(raw, value);
    append_owned(raw, sizeof raw);
}

void FrameBuilder::borrow(std::span<const uint8_t> bytes)
{
    // An empty piece would add nothing to the frame and would stop the copied fields around it
    // from merging.
    if (bytes.empty())
        return;
    pieces_.push_back(Piece{false, 0, bytes.data(), bytes.size()});
    payload_size_ += bytes.size();
}

std::array<uint8_t, FRAME_HEADER_SIZE> FrameBuilder::header() const
{
    return encode_header(FrameHeader{PROTOCOL_VERSION, type_, static_cast<uint32_t>(payload_size_)});
}

int milliseconds_until(Deadline deadline)
{
    // Rounding up turns 0.3 ms left into 1, where rounding down would make poll return at once
    // with time remaining. A passed deadline becomes 0, as a negative value would mean waiting
    // forever.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

std::expected<void, WireError> FrameBuilder::send(int fd, std::optional<Deadline> deadline) const
{
    // Has to come before header(), which narrows the length to 32 bits.
    if (payload_size_ > UINT32_MAX)
        return std::unexpected(WireError{WireErrc::Oversize, "frame too large to send"});
    auto head = header();
    std::vector<iovec> vectors;
    vectors.reserve(pieces_.size() + 1);
    vectors.push_back(iovec{head.data(), head.size()});
    for (const Piece& piece : pieces_) {
        const uint8_t* data = piece.owned ? owned_.data() + piece.offset : piece.data;
        // iovec has no const form; sendmsg only reads through the pointer.
        vectors.push_back(iovec{const_cast<uint8_t*>(data), piece.size});
    }
    size_t first = 0;
    while (first < vectors.size()) {
        msghdr message{};
        message.msg_iov = vectors.data() + first;
        // Linux takes at most 1024 vectors per call, so longer lists go out over several passes.
        message.msg_iovlen = std::min<size_t>(vectors.size() - first, 1024);
        // With a deadline the call must not block, even on a blocking socket; the waiting is done
        // by poll, which can be given a limit.
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd waiting{fd, POLLOUT, 0};
                int ready = ::poll(&waiting, 1, milliseconds_until(*deadline));
                if (ready == 0)
                    return std::unexpected(
                        WireError{WireErrc::TimedOut, "send: the peer took nothing in time"});
                if (ready < 0 && errno != EINTR)
                    return std::unexpected(
                        WireError{WireErrc::Io, std::string("poll: ") + base::os_error_description(errno)});
                // The socket has room again or poll was interrupted. Either way the send is
                // retried, and a further wait uses the time then left.
                continue;
            }
            return std::unexpected(
                WireError{WireErrc::Io, std::string("send: ") + base::os_error_description(errno)});
        }
        // Skips what was sent and resumes inside a partly sent piece. With pieces of 12, 5 and 100
        // bytes and 20 sent, the first two are done and the third continues 3 bytes in, with 97 to
        // go.
        auto left = static_cast<size_t>(sent);
        while (first < vectors.size() && left >= vectors[first].iov_len) {
            left -= vectors[first].iov_len;
            ++first;
        }
        if (left > 0) {
            vectors[first].iov_base = static_cast<uint8_t*>(vectors[first].iov_base) + left;
            vectors[first].iov_len -= left;
        }
    }
    return {};
}

std::vector<uint8_t> FrameBuilder::flatten() const
{
    auto head = header();
    std::vector<uint8_t> out(head.begin(), head.end());
    // Same piece order as send(), so the result matches the bytes that go over the socket.
    for (const Piece& piece : pieces_) {
        const uint8_t* data = piece.owned ? owned_.data() + piece.offset : piece.data;
        out.insert(out.end(), data, data + piece.size);
    }
    return out;
}

} // namespace emu::wire

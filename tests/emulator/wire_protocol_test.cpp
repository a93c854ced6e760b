// The decoders face whatever a peer sends: every length is checked before anything is
// allocated or read, and no input makes them read past a frame.
#include "client/operation_codec.h"
#include "invoke_codec.h"
#include "protocol/wire_messages.h"
#include "protocol/wire_protocol.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>

namespace {

using namespace emu::wire;

std::expected<emu::daemon::InvokeRequest, WireError>
decode_invoke_frame(const std::vector<uint8_t>& frame, uint32_t max_payload = DEFAULT_MAX_PAYLOAD)
{
    MemorySource source(frame);
    auto header = read_header(source, max_payload);
    if (!header)
        return std::unexpected(header.error());
    if (header->type != MessageType::Invoke)
        return std::unexpected(WireError{WireErrc::UnknownType, "not an invoke"});
    PayloadReader reader(source, header->length);
    return emu::daemon::decode_invoke_request(reader, max_memref_total(max_payload));
}

// An Invoke with a value, an input reference of `input` and an output reference of 16 bytes,
// as the library sends it.
std::vector<uint8_t> sample_invoke(std::vector<uint8_t> input)
{
    uint8_t output[16];
    TEEC_Operation operation{};
    operation.paramTypes =
        TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE);
    operation.params[0].value = {7, 8};
    operation.params[1].tmpref = {input.data(), input.size()};
    operation.params[2].tmpref = {output, sizeof output};
    auto prepared = emu::client::prepare_operation(&operation, UINT64_MAX);
    EXPECT_TRUE(prepared);
    return prepared ? emu::client::encode_invoke(0x10, *prepared).flatten() : std::vector<uint8_t>{};
}

void set_length(std::vector<uint8_t>& frame, uint32_t length)
{
    for (int i = 0; i < 4; ++i)
        frame[8 + i] = static_cast<uint8_t>(length >> (8 * i));
}

TEST(WireProtocol, InvokeRequestDecodesIntoTaParameters)
{
    std::vector<uint8_t> input{1, 2, 3, 4, 5};
    auto request = decode_invoke_frame(sample_invoke(input));
    ASSERT_TRUE(request) << request.error().detail;
    EXPECT_EQ(request->command, 0x10u);
    EXPECT_EQ(request->params[0].a, 7u);
    EXPECT_EQ(request->params[0].b, 8u);
    EXPECT_EQ(request->params[1].memory, input);
    EXPECT_EQ(request->params[2].memory, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(request->client_sizes[2], 16u);
}

TEST(WireProtocol, HandshakeAndOpenRoundTrip)
{
    auto frame =
        encode_open_session({{0x0f9c2b1a, 0x7c1e, 0x4d7e, {0x9a, 0x4b, 1, 2, 3, 4, 5, 6}}, 0}).flatten();
    MemorySource source(frame);
    auto header = read_header(source, DEFAULT_MAX_PAYLOAD);
    ASSERT_TRUE(header);
    ASSERT_EQ(header->type, MessageType::OpenSession);
    PayloadReader reader(source, header->length);
    auto open = decode_open_session(reader);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->uuid.timeLow, 0x0f9c2b1au);
    EXPECT_EQ(open->uuid.clockSeqAndNode[7], 6);
}

TEST(WireProtocol, EveryTruncationIsAnErrorNeverAFrame)
{
    auto frame = sample_invoke({9, 8, 7, 6, 5, 4, 3});
    for (size_t cut = 0; cut < frame.size(); ++cut) {
        std::vector<uint8_t> truncated(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(cut));
        auto request = decode_invoke_frame(truncated);
        ASSERT_FALSE(request) << "cut at " << cut;
        EXPECT_EQ(request.error().code, cut == 0 ? WireErrc::Closed : WireErrc::Truncated)
            << "cut at " << cut;
    }
}

TEST(WireProtocol, BadHeadersAreRejectedBeforeThePayload)
{
    struct Case {
        const char* name;
        size_t offset;
        uint8_t value;
        WireErrc expected;
    };
    const Case cases[] = {
        {"magic", 0, 'X', WireErrc::BadMagic},
        {"version", 4, 2, WireErrc::BadVersion},
        {"type", 6, 99, WireErrc::UnknownType},
        {"length beyond the cap", 11, 0x7F, WireErrc::Oversize},
    };
    for (const Case& c : cases) {
        auto frame = sample_invoke({1});
        frame[c.offset] = c.value;
        // Only the header is there: a decoder that read the payload would report truncation.
        frame.resize(FRAME_HEADER_SIZE);
        auto request = decode_invoke_frame(frame);
        ASSERT_FALSE(request) << c.name;
        EXPECT_EQ(request.error().code, c.expected) << c.name;
    }
}

TEST(WireProtocol, SizesAreCheckedBeforeAllocation)
{
    // A 4 GiB input reference in a frame of a few bytes: refused without allocating it.
    FrameBuilder lying(MessageType::Invoke);
    lying.u32(0);
    lying.u32(PARAM_MEMREF_INPUT);
    lying.u64(uint64_t{1} << 32);
    auto request = decode_invoke_frame(lying.flatten());
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().code, WireErrc::Oversize);

    // Output references that add up to more than the cap.
    FrameBuilder greedy(MessageType::Invoke);
    greedy.u32(0);
    greedy.u32(PARAM_MEMREF_OUTPUT | PARAM_MEMREF_OUTPUT << 4);
    for (int i = 0; i < 2; ++i) {
        greedy.u64(max_memref_total(DEFAULT_MAX_PAYLOAD) / 2 + 1);
    }
    request = decode_invoke_frame(greedy.flatten());
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().code, WireErrc::Oversize);

    // An input reference longer than what is left of a small payload.
    FrameBuilder short_payload(MessageType::Invoke);
    short_payload.u32(0);
    short_payload.u32(PARAM_MEMREF_INPUT);
    short_payload.u64(100);
    short_payload.u32(0);
    request = decode_invoke_frame(short_payload.flatten());
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().code, WireErrc::Malformed);
}

// Serves a frame's bytes, noting the most the budget held whenever the decoder waited for more.
class WatchedSource final : public ByteSource {
public:
    WatchedSource(std::span<const uint8_t> bytes, const emu::daemon::MemoryBudget& budget)
        : inner_(bytes), budget_(budget)
    {
    }
    std::expected<void, WireError> read_exact(std::span<uint8_t> out) override
    {
        peak = std::max(peak, budget_.used());
        return inner_.read_exact(out);
    }
    uint64_t peak = 0;

private:
    MemorySource inner_;
    const emu::daemon::MemoryBudget& budget_;
};

// An Invoke header announcing one memory reference of `declared` bytes of `type`, followed by
// `sent` of them.
std::vector<uint8_t> announcing(uint32_t type, uint64_t declared, size_t sent)
{
    FrameBuilder fields(MessageType::Invoke);
    fields.u32(0);
    fields.u32(type);
    fields.u64(declared);
    auto frame = fields.flatten();
    uint64_t length = fields.payload_size() + (carries_input(type) ? declared : 0);
    auto header = encode_header({1, MessageType::Invoke, static_cast<uint32_t>(length)});
    std::copy(header.begin(), header.end(), frame.begin());
    frame.resize(frame.size() + sent, 0x5A);
    return frame;
}

TEST(WireProtocol, ARequestHoldsWhatArrivedNotWhatItAnnounced)
{
    const uint64_t largest = max_memref_total(DEFAULT_MAX_PAYLOAD);
    const uint64_t huge_page = 2 << 20;
    const struct {
        const char* name;
        uint32_t type;
        uint64_t declared;
        size_t sent;
        uint64_t budget;
        std::optional<WireErrc> error;
        uint64_t most_held; // the budget's peak while the frame arrived
        uint64_t held;      // what a whole request holds until answered: from 1 MiB up, whole huge pages
    } cases[] = {
        // Before, the whole announced size was allocated (and zeroed) up front.
        {"the largest input, 4 KiB of it sent", PARAM_MEMREF_INPUT, largest, 4096, uint64_t{1} << 30,
         WireErrc::Truncated, 64 << 10, 0},
        {"1 MiB of input, half sent", PARAM_MEMREF_INPUT, 1 << 20, 512 << 10, uint64_t{1} << 30,
         WireErrc::Truncated, huge_page, 0},
        {"1 MiB of input, all sent", PARAM_MEMREF_INPUT, 1 << 20, 1 << 20, uint64_t{1} << 30, std::nullopt,
         huge_page, huge_page},
        {"the largest output", PARAM_MEMREF_OUTPUT, largest, 0, uint64_t{1} << 30, std::nullopt, 0,
         (largest + huge_page - 1) / huge_page * huge_page},
        {"input beyond the budget", PARAM_MEMREF_INPUT, 1 << 20, 1 << 20, 512 << 10, WireErrc::NoRoom,
         512 << 10, 0},
        {"output beyond the budget", PARAM_MEMREF_OUTPUT, 1 << 20, 0, 512 << 10, WireErrc::NoRoom, 0, 0},
        {"output whose huge page is beyond the budget", PARAM_MEMREF_OUTPUT, 1 << 20, 0, (1 << 20) + 4096,
         WireErrc::NoRoom, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emu::daemon::MemoryBudget budget(c.budget);
        auto frame = announcing(c.type, c.declared, c.sent);
        WatchedSource source(frame, budget);
        auto header = read_header(source, DEFAULT_MAX_PAYLOAD);
        ASSERT_TRUE(header);
        PayloadReader reader(source, header->length);
        {
            auto request = emu::daemon::decode_invoke_request(reader, largest, &budget);
            ASSERT_EQ(request.has_value(), !c.error);
            if (c.error) {
                EXPECT_EQ(request.error().code, *c.error);
            } else {
                EXPECT_EQ(request->params[0].memory.size(), c.declared);
                EXPECT_EQ(budget.used(), c.held) << "held from here until answered";
            }
            EXPECT_LE(source.peak, c.most_held);
        }
        EXPECT_EQ(budget.used(), 0u) << "given back with the request";
        if (c.error == WireErrc::NoRoom) {
            // The reader is left where it stopped: the rest is skipped and the next frame read.
            reader.discard_rest();
            EXPECT_TRUE(reader.finish());
        }
    }
}

// Bytes of [data, data + length) the kernel holds in memory.
size_t resident_bytes(const uint8_t* data, size_t length)
{
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages((length + page - 1) / page);
    if (::mincore(const_cast<uint8_t*>(data), length, pages.data()) != 0)
        return SIZE_MAX;
    return static_cast<size_t>(
               std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; })) *
           page;
}

// The shape: four buffers just past a huge page each, inputs filled by the client and
// outputs by the TA. Before, the budget was charged their bytes (8 MiB and 16 KiB) while they
// held 16 MiB resident, so a budget of 64 MiB let the daemon grow to twice that.
TEST(WireProtocol, TheBudgetHoldsWhatTheBuffersMakeResident)
{
    const size_t size = (2 << 20) + 4096, huge_page = 2 << 20;
    for (uint32_t type : {PARAM_MEMREF_INPUT, PARAM_MEMREF_OUTPUT}) {
        SCOPED_TRACE(type == PARAM_MEMREF_INPUT ? "inputs" : "outputs");
        const std::vector<uint8_t> bytes(size, 0x5A);
        FrameBuilder frame(MessageType::Invoke);
        frame.u32(0);
        frame.u32(type | type << 4 | type << 8 | type << 12);
        for (int slot = 0; slot < 4; ++slot) {
            frame.u64(size);
            if (type == PARAM_MEMREF_INPUT)
                frame.borrow(bytes);
        }
        const auto flat = frame.flatten();
        MemorySource source(flat);
        auto header = read_header(source, DEFAULT_MAX_PAYLOAD);
        ASSERT_TRUE(header);
        PayloadReader reader(source, header->length);
        emu::daemon::MemoryBudget budget(uint64_t{1} << 30);
        auto request =
            emu::daemon::decode_invoke_request(reader, max_memref_total(DEFAULT_MAX_PAYLOAD), &budget);
        ASSERT_TRUE(request) << request.error().detail;
        size_t resident = 0;
        for (auto& param : request->params) {
            if (type == PARAM_MEMREF_OUTPUT)
                std::fill(param.memory.begin(), param.memory.end(), uint8_t{0xA5}); // as the TA writes it
            // From 1 MiB up a buffer is a mapping of whole huge pages (param_memory.h).
            resident += resident_bytes(param.memory.data(), (size + huge_page - 1) / huge_page * huge_page);
        }
        EXPECT_GE(resident, 4 * size);
        EXPECT_LE(resident, budget.used()) << "bytes resident beyond the charge";
    }
}

TEST(WireProtocol, MalformedPayloadsAreRejected)
{
    auto with = [](uint32_t types, bool trailing) {
        FrameBuilder frame(MessageType::Invoke);
        frame.u32(0);
        frame.u32(types);
        if (is_memref(types & 0xF))
            frame.u64(0);
        if (trailing)
            frame.u8(0);
        return frame.flatten();
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
    };
    const Case cases[] = {
        {"registered-memory type on the wire", with(TEEC_MEMREF_WHOLE, false)},
        {"type 4", with(4, false)},
        {"bits above slot 3", with(1u << 16, false)},
        {"trailing byte", with(PARAM_NONE, true)},
    };
    for (const Case& c : cases) {
        auto request = decode_invoke_frame(c.frame);
        ASSERT_FALSE(request) << c.name;
        EXPECT_EQ(request.error().code, WireErrc::Malformed) << c.name;
    }
}

TEST(WireProtocol, MutatedFramesNeverDecodeBeyondTheirBytes)
{
    // Random corruption of a valid frame: whatever decodes must hold no more input bytes
    // than the frame carried, and nothing may throw or crash.
    const auto original = sample_invoke({1, 2, 3, 4, 5, 6, 7, 8});
    std::mt19937 random(12345);
    for (int round = 0; round < 5000; ++round) {
        auto frame = original;
        int flips = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < flips; ++i)
            frame[random() % frame.size()] = static_cast<uint8_t>(random());
        if (round % 3 == 0)
            set_length(frame, static_cast<uint32_t>(random() % 200));
        auto request = decode_invoke_frame(frame, 4096 + 1024);
        if (!request)
            continue;
        uint64_t input_bytes = 0;
        for (size_t slot = 0; slot < 4; ++slot)
            if (carries_input(request->params[slot].type) && is_memref(request->params[slot].type))
                input_bytes += request->params[slot].memory.size();
        EXPECT_LE(input_bytes, frame.size() - FRAME_HEADER_SIZE);
    }
}

} // namespace

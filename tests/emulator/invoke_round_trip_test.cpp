// The Invoke layout is written by the library (client/operation_codec) and read by the daemon
// (invoke_codec): what a client's operation becomes on the daemon's side, for every type the
// wire carries, values at their extremes and memory references at the sizes where the
// daemon's reading changes step.
#include "client/operation_codec.h"
#include "client/teec_state.h"
#include "invoke_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace emu;
using Bytes = std::vector<uint8_t>;

// Bytes whose period (251) no power-of-two step divides, so that a shifted copy shows.
Bytes pattern(size_t count)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i % 251);
    return bytes;
}

// The frame the library sends for `operation`, or what it refuses the operation with.
std::expected<Bytes, TEEC_Result> library_frame(uint32_t command, TEEC_Operation& operation,
                                                uint64_t memref_limit)
{
    auto prepared = client::prepare_operation(&operation, memref_limit);
    if (!prepared)
        return std::unexpected(prepared.error());
    return client::encode_invoke(command, *prepared).flatten();
}

// The request the daemon reads from `frame`.
std::expected<daemon::InvokeRequest, wire::WireError> daemon_request(const Bytes& frame,
                                                                     uint64_t memref_limit)
{
    wire::MemorySource source(frame);
    auto header = wire::read_header(source, wire::DEFAULT_MAX_PAYLOAD);
    if (!header)
        return std::unexpected(header.error());
    EXPECT_EQ(header->type, wire::MessageType::Invoke);
    wire::PayloadReader reader(source, header->length);
    return daemon::decode_invoke_request(reader, memref_limit);
}

// The request the daemon reads from what the library sends for `operation`.
std::expected<daemon::InvokeRequest, std::string> round_trip(uint32_t command, TEEC_Operation& operation)
{
    const uint64_t limit = wire::max_memref_total(wire::DEFAULT_MAX_PAYLOAD);
    auto frame = library_frame(command, operation, limit);
    if (!frame)
        return std::unexpected("the library refused it: " + std::to_string(frame.error()));
    auto request = daemon_request(*frame, limit);
    if (!request)
        return std::unexpected("the daemon refused it: " + request.error().detail);
    return std::move(*request);
}

TEST(InvokeRoundTrip, EverySlotArrivesAsTheClientGaveIt)
{
    const Bytes input = pattern(37);
    Bytes inout = pattern(19), output(23), shared = pattern(64);
    teec_shm_imp registered;
    TEEC_SharedMemory both{shared.data(), shared.size(), TEEC_MEM_INPUT | TEEC_MEM_OUTPUT, &registered};
    TEEC_SharedMemory out_only{shared.data(), shared.size(), TEEC_MEM_OUTPUT, &registered};
    const Bytes shared_3_13(shared.begin() + 3, shared.begin() + 13);

    // Each case fills one parameter and gives its client type; `memory` is what the TA is
    // handed (an output reference: zeros of the client's size).
    const struct {
        const char* name;
        std::function<uint32_t(TEEC_Parameter&)> fill;
        uint32_t wire_type;
        uint32_t a, b;
        Bytes memory;
    } cases[] = {
        {"none", [](TEEC_Parameter&) { return TEEC_NONE; }, wire::PARAM_NONE, 0, 0, Bytes{}},
        {"value input",
         [](TEEC_Parameter& p) {
             p.value = {UINT32_MAX, 0};
             return TEEC_VALUE_INPUT;
         },
         wire::PARAM_VALUE_INPUT, UINT32_MAX, 0, Bytes{}},
        {"value output (nothing of it is sent)",
         [](TEEC_Parameter& p) {
             p.value = {5, 6};
             return TEEC_VALUE_OUTPUT;
         },
         wire::PARAM_VALUE_OUTPUT, 0, 0, Bytes{}},
        {"value inout",
         [](TEEC_Parameter& p) {
             p.value = {0, UINT32_MAX};
             return TEEC_VALUE_INOUT;
         },
         wire::PARAM_VALUE_INOUT, 0, UINT32_MAX, Bytes{}},
        {"temporary input",
         [&](TEEC_Parameter& p) {
             p.tmpref = {const_cast<uint8_t*>(input.data()), input.size()};
             return TEEC_MEMREF_TEMP_INPUT;
         },
         wire::PARAM_MEMREF_INPUT, 0, 0, input},
        {"temporary output",
         [&](TEEC_Parameter& p) {
             p.tmpref = {output.data(), output.size()};
             return TEEC_MEMREF_TEMP_OUTPUT;
         },
         wire::PARAM_MEMREF_OUTPUT, 0, 0, Bytes(output.size(), 0)},
        {"temporary inout",
         [&](TEEC_Parameter& p) {
             p.tmpref = {inout.data(), inout.size()};
             return TEEC_MEMREF_TEMP_INOUT;
         },
         wire::PARAM_MEMREF_INOUT, 0, 0, inout},
        {"temporary input without a buffer",
         [](TEEC_Parameter& p) {
             p.tmpref = {nullptr, 0};
             return TEEC_MEMREF_TEMP_INPUT;
         },
         wire::PARAM_MEMREF_INPUT, 0, 0, Bytes{}},
        {"whole, both directions",
         [&](TEEC_Parameter& p) {
             p.memref = {&both, 0, 0};
             return TEEC_MEMREF_WHOLE;
         },
         wire::PARAM_MEMREF_INOUT, 0, 0, shared},
        {"whole, output only",
         [&](TEEC_Parameter& p) {
             p.memref = {&out_only, 0, 0};
             return TEEC_MEMREF_WHOLE;
         },
         wire::PARAM_MEMREF_OUTPUT, 0, 0, Bytes(shared.size(), 0)},
        {"partial input",
         [&](TEEC_Parameter& p) {
             p.memref = {&both, 10, 3};
             return TEEC_MEMREF_PARTIAL_INPUT;
         },
         wire::PARAM_MEMREF_INPUT, 0, 0, shared_3_13},
        {"partial output, to the end of its parent",
         [&](TEEC_Parameter& p) {
             p.memref = {&both, 4, 60};
             return TEEC_MEMREF_PARTIAL_OUTPUT;
         },
         wire::PARAM_MEMREF_OUTPUT, 0, 0, Bytes(4, 0)},
        {"partial inout, empty at the end of its parent",
         [&](TEEC_Parameter& p) {
             p.memref = {&both, 0, 64};
             return TEEC_MEMREF_PARTIAL_INOUT;
         },
         wire::PARAM_MEMREF_INOUT, 0, 0, Bytes{}},
    };
    for (const auto& c : cases) {
        // In every slot, between value parameters that must arrive untouched by it.
        for (size_t slot = 0; slot < wire::SLOT_COUNT; ++slot) {
            SCOPED_TRACE(testing::Message() << c.name << ", slot " << slot);
            TEEC_Operation operation{};
            uint32_t wire_types = 0;
            for (size_t i = 0; i < wire::SLOT_COUNT; ++i) {
                uint32_t type = TEEC_VALUE_INOUT;
                operation.params[i].value = {0x1000u + static_cast<uint32_t>(i),
                                             0x2000u + static_cast<uint32_t>(i)};
                if (i == slot)
                    type = c.fill(operation.params[i]);
                operation.paramTypes |= type << (4 * i);
                wire_types |= (i == slot ? c.wire_type : wire::PARAM_VALUE_INOUT) << (4 * i);
            }
            auto request = round_trip(0xC0DE0000u + static_cast<uint32_t>(slot), operation);
            ASSERT_TRUE(request) << request.error();
            EXPECT_EQ(request->command, 0xC0DE0000u + slot);
            EXPECT_EQ(request->param_types, wire_types);
            for (size_t i = 0; i < wire::SLOT_COUNT; ++i) {
                const TaParam& param = request->params[i];
                if (i != slot) {
                    EXPECT_EQ(param.a, 0x1000u + i);
                    EXPECT_EQ(param.b, 0x2000u + i);
                    continue;
                }
                EXPECT_EQ(param.type, c.wire_type);
                EXPECT_EQ(param.a, c.a);
                EXPECT_EQ(param.b, c.b);
                EXPECT_EQ(Bytes(param.memory), c.memory);
                EXPECT_EQ(param.size, c.memory.size());
                EXPECT_EQ(request->client_sizes[i], c.memory.size());
            }
        }
    }
}

TEST(InvokeRoundTrip, MemoryReferencesArriveWholeAtEverySize)
{
    // Around the daemon's first input step (64 KiB), where it turns to huge pages (1 MiB) and
    // past the first huge page.
    const size_t sizes[] = {1,       (64 << 10) - 1, 64 << 10, (64 << 10) + 1, (1 << 20) - 1,
                            1 << 20, (2 << 20) + 1};
    for (size_t size : sizes) {
        Bytes bytes = pattern(size);
        for (uint32_t type : {TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_INOUT, TEEC_MEMREF_TEMP_OUTPUT}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, type " << type);
            TEEC_Operation operation{};
            operation.paramTypes = TEEC_PARAM_TYPES(TEEC_NONE, type, TEEC_NONE, TEEC_NONE);
            operation.params[1].tmpref = {bytes.data(), bytes.size()};
            auto request = round_trip(0, operation);
            ASSERT_TRUE(request) << request.error();
            const ParamMemory& memory = request->params[1].memory;
            ASSERT_EQ(memory.size(), size);
            if (type == TEEC_MEMREF_TEMP_OUTPUT)
                EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](uint8_t b) { return b == 0; }));
            else
                EXPECT_TRUE(memory == std::span<const uint8_t>(bytes));
        }
    }
}

// The library refuses what the daemon would refuse: both count every reference, inputs and
// outputs, against the same limit.
TEST(InvokeRoundTrip, BothSidesHoldTheSameLimit)
{
    const uint64_t limit = 100000;
    Bytes input = pattern(limit - 10), output(11);
    TEEC_Operation operation{};
    operation.paramTypes =
        TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE);
    operation.params[0].tmpref = {input.data(), input.size()};
    operation.params[2].tmpref = {output.data(), 10};
    auto at_limit = library_frame(0, operation, limit);
    ASSERT_TRUE(at_limit);
    EXPECT_TRUE(daemon_request(*at_limit, limit));

    operation.params[2].tmpref.size = 11;
    auto refused = library_frame(0, operation, limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TEEC_ERROR_EXCESS_DATA);
    auto beyond = library_frame(0, operation, limit + 1);
    ASSERT_TRUE(beyond);
    auto request = daemon_request(*beyond, limit);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().code, wire::WireErrc::Oversize);
}

} // namespace

// The client library's reply decoder, as a daemon (or anything listening on its socket) may
// answer. The input's first bytes choose the operation the client sent (slot types and buffer
// sizes); the rest is the answer. The decoder writes only within the client's buffers (each
// one a heap block of its own, so AddressSanitizer sees any byte past it), never more bytes
// than the buffer holds, and touches nothing when the reply is refused.
#include "fuzz_check.h"

#include "operation_codec.h"
#include "protocol/wire_messages.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

using namespace emu::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 12)
        return -1;
    static const uint32_t kinds[8] = {PARAM_NONE,         PARAM_VALUE_INPUT,  PARAM_VALUE_OUTPUT,
                                      PARAM_VALUE_INOUT,  PARAM_MEMREF_INPUT, PARAM_MEMREF_OUTPUT,
                                      PARAM_MEMREF_INOUT, PARAM_NONE};
    emu::client::PreparedOperation operation;
    std::vector<std::unique_ptr<uint8_t[]>> buffers;
    std::array<size_t, SLOT_COUNT> sizes{};
    std::array<TEEC_Value, SLOT_COUNT> values{};
    for (size_t slot = 0; slot < SLOT_COUNT; ++slot) {
        auto& prepared = operation.slots[slot];
        prepared.wire_type = kinds[data[slot] & 7];
        operation.wire_types |= prepared.wire_type << (4 * slot);
        if (is_value(prepared.wire_type)) {
            prepared.value = &values[slot];
        } else if (is_memref(prepared.wire_type)) {
            const size_t length = data[4 + 2 * slot] | (data[5 + 2 * slot] & 0x0F) << 8;
            buffers.push_back(std::make_unique<uint8_t[]>(length ? length : 1));
            std::memset(buffers.back().get(), 0xA5, length);
            prepared.data = length ? buffers.back().get() : nullptr;
            prepared.size = length;
            sizes[slot] = length;
            prepared.size_field = &sizes[slot];
        }
    }
    const auto sizes_before = sizes;
    MemorySource source(std::span<const uint8_t>(data + 12, size - 12));
    auto header = read_header(source, DEFAULT_MAX_PAYLOAD);
    if (!header)
        return 0;
    PayloadReader reader(source, header->length);
    switch (header->type) {
    case MessageType::InvokeReply: {
        auto outcome = emu::client::read_invoke_reply(reader, operation);
        (void)outcome;
        break;
    }
    case MessageType::HelloReply:
        (void)decode_hello_reply(reader);
        break;
    case MessageType::OpenReply:
        (void)decode_open_reply(reader);
        break;
    default:
        return 0;
    }
    // Sizes written back belong to output references only.
    for (size_t slot = 0; slot < SLOT_COUNT; ++slot)
        if (!carries_output(operation.slots[slot].wire_type) || !is_memref(operation.slots[slot].wire_type))
            FUZZ_CHECK(sizes[slot] == sizes_before[slot]);
    return 0;
}

// The daemon's side of the wire: a stream of frames as a client may send it, read the way a
// connection reads it (header, then the payload of its type). Nothing is read beyond a
// payload or allocated beyond the cap, and a decoded Invoke is consistent: each memory
// reference holds exactly the size it announced, within the limit, and answering it works.
#include "fuzz_check.h"

#include "invoke_codec.h"
#include "protocol/wire_messages.h"

#include <cstdint>
#include <span>

using namespace emu::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A small cap keeps each input cheap; the checks are the same at any cap.
    constexpr uint32_t cap = 1u << 20;
    MemorySource source(std::span<const uint8_t>(data, size));
    for (int frame = 0; frame < 8; ++frame) {
        auto header = read_header(source, cap);
        if (!header)
            return 0;
        FUZZ_CHECK(header->length <= cap);
        PayloadReader payload(source, header->length);
        switch (header->type) {
        case MessageType::Hello:
            if (!decode_hello(payload))
                return 0;
            break;
        case MessageType::OpenSession:
            if (!decode_open_session(payload))
                return 0;
            break;
        case MessageType::Invoke: {
            auto request = emu::daemon::decode_invoke_request(payload, max_memref_total(cap));
            if (!request)
                return 0;
            uint64_t total = 0;
            for (size_t slot = 0; slot < SLOT_COUNT; ++slot) {
                const auto& param = request->params[slot];
                FUZZ_CHECK(param.type == slot_type(request->param_types, slot));
                if (is_memref(param.type)) {
                    FUZZ_CHECK(param.memory.size() == request->client_sizes[slot]);
                    total += param.memory.size();
                } else {
                    FUZZ_CHECK(param.memory.empty());
                }
            }
            FUZZ_CHECK(total <= max_memref_total(cap));
            const auto reply = emu::daemon::encode_invoke_reply({0, 4}, *request);
            FUZZ_CHECK(reply.flatten().size() == FRAME_HEADER_SIZE + reply.payload_size());
            break;
        }
        default:
            return 0; // the daemon refuses every other message from a client
        }
    }
    return 0;
}

#include "invoke_codec.h"

#include <base/try.h>

#include <base/huge_pages.h>

#include <algorithm>
#include <cstdint>

namespace emu::daemon {

namespace {

// The first step of an input buffer; each later one is as large as what has arrived so far.
// A buffer of a megabyte or more lives on huge pages (param_memory.h), which only a mapping
// made whole at once gets: once its first step has arrived, it grows to a whole huge page.
constexpr uint64_t FIRST_INPUT_STEP = 64 << 10;
constexpr uint64_t HUGE_PAGE = base::HUGE_PAGE_SIZE;
constexpr uint64_t HUGE_INPUT_FROM = base::HUGE_PAGES_FROM;

wire::WireError no_room()
{
    return wire::WireError{wire::WireErrc::NoRoom, "no room for the request's buffers"};
}

// Grows `memory` to `size` bytes, charging what that adds to the memory it spans: from a
// megabyte up that is whole huge pages, each backed whole by the kernel at its first byte
// written, so a charge of the bytes alone would let the resident set pass the budget.
bool grow(ParamMemory& memory, uint64_t size, MemoryBudget::Charge& charge)
{
    if (size > SIZE_MAX)
        return false;
    const size_t more = memory.footprint_after(static_cast<size_t>(size)) - memory.footprint();
    return charge.grow(more) && memory.try_resize(static_cast<size_t>(size));
}

// Reads `size` input bytes into `memory`, growing it (and the charge) only as far as the next
// step, so that bytes declared and never sent cost next to nothing. False when the charge or
// the memory for the next step cannot be had.
bool receive_input(wire::PayloadReader& reader, ParamMemory& memory, uint64_t size,
                   MemoryBudget::Charge& charge)
{
    uint64_t received = 0;
    while (received < size && reader.ok()) {
        uint64_t step = std::max(FIRST_INPUT_STEP, received);
        if (received > 0 && size >= HUGE_INPUT_FROM && received < HUGE_PAGE)
            step = HUGE_PAGE - received;
        step = std::min(size - received, step);
        if (!grow(memory, received + step, charge))
            return false;
        reader.bytes({memory.data() + received, static_cast<size_t>(step)});
        received += step;
    }
    return true;
}

} // namespace

std::expected<InvokeRequest, wire::WireError>
decode_invoke_request(wire::PayloadReader& reader, uint64_t memref_limit, MemoryBudget* budget)
{
    InvokeRequest request;
    if (budget)
        request.charge = MemoryBudget::Charge(*budget);
    request.command = reader.u32();
    request.param_types = reader.u32();
    if (reader.ok() && !wire::valid_param_types(request.param_types))
        reader.fail(wire::WireErrc::Malformed, "unknown parameter types");
    uint64_t total = 0;
    for (size_t slot = 0; slot < wire::SLOT_COUNT && reader.ok(); ++slot) {
        uint32_t type = wire::slot_type(request.param_types, slot);
        TaParam& param = request.params[slot];
        param.type = type;
        if (wire::is_value(type)) {
            param.a = reader.u32();
            param.b = reader.u32();
            continue;
        }
        if (!wire::is_memref(type))
            continue;
        uint64_t size = reader.u64();
        if (!reader.ok())
            break;
        if (size > memref_limit - total) {
            reader.fail(wire::WireErrc::Oversize, "memory references beyond the limit");
            break;
        }
        total += size;
        if (wire::carries_input(type)) {
            if (size > reader.remaining()) {
                reader.fail(wire::WireErrc::Malformed, "memory reference beyond the payload");
                break;
            }
            if (!receive_input(reader, param.memory, size, request.charge))
                return std::unexpected(no_room());
        }
        param.size = size;
        request.client_sizes[slot] = size;
    }
    KEYSTOW_TRY(reader.finish());
    // The whole request is here: its outputs are held from now until it is answered.
    for (size_t slot = 0; slot < wire::SLOT_COUNT; ++slot) {
        TaParam& param = request.params[slot];
        if (param.type != wire::PARAM_MEMREF_OUTPUT)
            continue;
        if (!grow(param.memory, param.size, request.charge))
            return std::unexpected(no_room());
    }
    return request;
}

wire::FrameBuilder encode_status_reply(wire::ResultAndOrigin status)
{
    wire::FrameBuilder frame(wire::MessageType::InvokeReply);
    frame.u32(status.result);
    frame.u32(status.origin);
    frame.u32(0);
    return frame;
}

wire::FrameBuilder encode_invoke_reply(wire::ResultAndOrigin status, const InvokeRequest& request)
{
    wire::FrameBuilder frame(wire::MessageType::InvokeReply);
    frame.u32(status.result);
    frame.u32(status.origin);
    frame.u32(wire::REPLY_HAS_PARAMS);
    for (size_t slot = 0; slot < wire::SLOT_COUNT; ++slot) {
        uint32_t type = wire::slot_type(request.param_types, slot);
        if (!wire::carries_output(type))
            continue;
        const TaParam& param = request.params[slot];
        if (wire::is_value(type)) {
            frame.u32(param.a);
            frame.u32(param.b);
            continue;
        }
        uint64_t count = std::min({param.size, uint64_t{param.memory.size()}, request.client_sizes[slot]});
        frame.u64(param.size);
        frame.u64(count);
        frame.borrow({param.memory.data(), static_cast<size_t>(count)});
    }
    return frame;
}

} // namespace emu::daemon

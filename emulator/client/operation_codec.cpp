#include "operation_codec.h"

#include "teec_state.h"

#include <base/try.h>

#include <limits>

namespace emu::client {
namespace {

using Invalid = std::unexpected<TEEC_Result>;

// Values and temporary references travel with the client's own type.
static_assert(TEEC_VALUE_INPUT == wire::PARAM_VALUE_INPUT && TEEC_VALUE_INOUT == wire::PARAM_VALUE_INOUT &&
              TEEC_MEMREF_TEMP_INPUT == wire::PARAM_MEMREF_INPUT &&
              TEEC_MEMREF_TEMP_INOUT == wire::PARAM_MEMREF_INOUT);

// A whole reference names no direction in its type, so the parent's flags supply it. PARAM_NONE
// means that neither direction is set, which prepare_slot rejects.
uint32_t direction_of_flags(uint32_t flags)
{
    switch (flags & (TEEC_MEM_INPUT | TEEC_MEM_OUTPUT)) {
    case TEEC_MEM_INPUT:
        return wire::PARAM_MEMREF_INPUT;
    case TEEC_MEM_OUTPUT:
        return wire::PARAM_MEMREF_OUTPUT;
    case TEEC_MEM_INPUT | TEEC_MEM_OUTPUT:
        return wire::PARAM_MEMREF_INOUT;
    default:
        return wire::PARAM_NONE;
    }
}

// A partial reference may only move data in the directions its parent allows.
bool parent_allows(uint32_t parent_flags, uint32_t wire_type)
{
    // Each direction is tested by itself: an input-only parent passes PARAM_MEMREF_INPUT but fails
    // PARAM_MEMREF_INOUT for want of TEEC_MEM_OUTPUT.
    bool needs_input = wire::carries_input(wire_type);
    bool needs_output = wire::carries_output(wire_type);
    return (!needs_input || (parent_flags & TEEC_MEM_INPUT)) &&
           (!needs_output || (parent_flags & TEEC_MEM_OUTPUT));
}

std::expected<PreparedSlot, TEEC_Result> prepare_slot(uint32_t type, TEEC_Parameter& param)
{
    PreparedSlot slot;
    switch (type) {
    case TEEC_NONE:
        return slot;
    case TEEC_VALUE_INPUT:
    case TEEC_VALUE_OUTPUT:
    case TEEC_VALUE_INOUT:
        // The API's numbers for value and temporary types go on the wire unchanged; only whole and
        // partial references need translating.
        slot.wire_type = type;
        slot.value = &param.value;
        return slot;
    case TEEC_MEMREF_TEMP_INPUT:
    case TEEC_MEMREF_TEMP_OUTPUT:
    case TEEC_MEMREF_TEMP_INOUT:
        // NULL with size 0 is accepted, which lets a client ask how much room an output needs; the
        // answer arrives through size_field.
        if (!param.tmpref.buffer && param.tmpref.size != 0)
            return Invalid(TEEC_ERROR_BAD_PARAMETERS);
        slot.wire_type = type;
        slot.data = static_cast<uint8_t*>(param.tmpref.buffer);
        slot.size = param.tmpref.size;
        slot.size_field = &param.tmpref.size;
        return slot;
    case TEEC_MEMREF_WHOLE:
    case TEEC_MEMREF_PARTIAL_INPUT:
    case TEEC_MEMREF_PARTIAL_OUTPUT:
    case TEEC_MEMREF_PARTIAL_INOUT: {
        TEEC_SharedMemory* parent = param.memref.parent;
        // Allocating or registering a block sets imp and releasing it clears it, so a null imp
        // marks a block that may not be referenced.
        if (!parent || !parent->imp || (!parent->buffer && parent->size != 0))
            return Invalid(TEEC_ERROR_BAD_PARAMETERS);
        if (type == TEEC_MEMREF_WHOLE) {
            slot.wire_type = direction_of_flags(parent->flags);
            if (slot.wire_type == wire::PARAM_NONE)
                return Invalid(TEEC_ERROR_BAD_PARAMETERS);
            slot.data = static_cast<uint8_t*>(parent->buffer);
            slot.size = parent->size;
        } else {
            // TEEC_MEMREF_PARTIAL_* minus 8 is the matching temporary type.
            slot.wire_type = type - 8;
            size_t offset = param.memref.offset;
            size_t size = param.memref.size;
            // Testing offset first keeps the subtraction from wrapping, where offset + size could
            // overflow. With a parent of 100 bytes and offset 60, size 40 passes and 41 fails.
            if (!parent_allows(parent->flags, slot.wire_type) || offset > parent->size ||
                size > parent->size - offset)
                return Invalid(TEEC_ERROR_BAD_PARAMETERS);
            slot.data = static_cast<uint8_t*>(parent->buffer) + (parent->buffer ? offset : 0);
            slot.size = size;
        }
        // The reported size goes into the parameter even for a whole reference, so the parent's
        // own size stays as the client set it.
        slot.size_field = &param.memref.size;
        return slot;
    }
    default:
        return Invalid(TEEC_ERROR_BAD_PARAMETERS);
    }
}

} // namespace

// Call this before the invocation, because read_invoke_reply overwrites the size fields it reads.
std::array<size_t, wire::SLOT_COUNT> client_sizes(const TEEC_Operation* operation)
{
    std::array<size_t, wire::SLOT_COUNT> sizes{};
    if (!operation)
        return sizes;
    for (size_t i = 0; i < wire::SLOT_COUNT; ++i) {
        const TEEC_Parameter& param = operation->params[i];
        switch (TEEC_PARAM_TYPE_GET(operation->paramTypes, i)) {
        case TEEC_MEMREF_TEMP_INPUT:
        case TEEC_MEMREF_TEMP_OUTPUT:
        case TEEC_MEMREF_TEMP_INOUT:
            sizes[i] = param.tmpref.size;
            break;
        case TEEC_MEMREF_WHOLE:
            sizes[i] = param.memref.parent ? param.memref.parent->size : 0;
            break;
        case TEEC_MEMREF_PARTIAL_INPUT:
        case TEEC_MEMREF_PARTIAL_OUTPUT:
        case TEEC_MEMREF_PARTIAL_INOUT:
            sizes[i] = param.memref.size;
            break;
        default:
            break;
        }
    }
    return sizes;
}

std::expected<PreparedOperation, TEEC_Result> prepare_operation(TEEC_Operation* operation,
                                                                uint64_t memref_limit)
{
    PreparedOperation prepared;
    if (!operation)
        return prepared;
    // Each slot takes four bits of paramTypes, so a bit from 16 upwards, as in 0x10000, belongs to
    // no slot.
    if (operation->paramTypes >> 16)
        return Invalid(TEEC_ERROR_BAD_PARAMETERS);
    uint64_t total = 0;
    bool too_large = false;
    for (size_t i = 0; i < wire::SLOT_COUNT; ++i) {
        auto slot = prepare_slot(TEEC_PARAM_TYPE_GET(operation->paramTypes, i), operation->params[i]);
        if (!slot)
            return Invalid(slot.error());
        // Comparing with the room left avoids an overflowing sum: with a limit of 100 and sizes 60
        // and 50, the second is too large because 50 > 40. Input and output references count
        // alike. The loop goes on after an excess so that later slots are still checked.
        if (slot->size > memref_limit - std::min<uint64_t>(total, memref_limit))
            too_large = true;
        else
            total += slot->size;
        // Type 5 in slot 1 adds 0x50. The result can differ from paramTypes: a whole reference to
        // an input and output parent is 0xC there and 7 here.
        prepared.wire_types |= slot->wire_type << (4 * i);
        prepared.slots[i] = *slot;
    }
    // A malformed operation is reported as such even when it is also too large.
    if (too_large)
        return Invalid(TEEC_ERROR_EXCESS_DATA);
    return prepared;
}

wire::FrameBuilder encode_invoke(uint32_t command, const PreparedOperation& operation)
{
    wire::FrameBuilder frame(wire::MessageType::Invoke);
    frame.u32(command);
    frame.u32(operation.wire_types);
    for (const PreparedSlot& slot : operation.slots) {
        if (wire::is_value(slot.wire_type)) {
            bool input = wire::carries_input(slot.wire_type);
            frame.u32(input ? slot.value->a : 0);
            frame.u32(input ? slot.value->b : 0);
        } else if (wire::is_memref(slot.wire_type)) {
            frame.u64(slot.size);
            if (wire::carries_input(slot.wire_type))
                frame.borrow({slot.data, slot.size});
        }
    }
    return frame;
}

std::expected<wire::ResultAndOrigin, wire::WireError> read_invoke_reply(wire::PayloadReader& reader,
                                                                        const PreparedOperation& operation)
{
    wire::ResultAndOrigin reply;
    reply.result = reader.u32();
    reply.origin = reader.u32();
    uint32_t flags = reader.u32();
    if (reader.ok() && (flags & ~wire::REPLY_HAS_PARAMS))
        reader.fail(wire::WireErrc::Malformed, "unknown reply flags");
    if (reader.ok() && (flags & wire::REPLY_HAS_PARAMS)) {
        for (const PreparedSlot& slot : operation.slots) {
            if (!wire::carries_output(slot.wire_type))
                continue;
            if (wire::is_value(slot.wire_type)) {
                uint32_t a = reader.u32();
                uint32_t b = reader.u32();
                if (reader.ok()) {
                    slot.value->a = a;
                    slot.value->b = b;
                }
                continue;
            }
            uint64_t reported = reader.u64();
            uint64_t count = reader.u64();
            if (!reader.ok())
                break;
            if (count > slot.size || count > reported) {
                reader.fail(wire::WireErrc::Malformed, "output reference does not fit");
                break;
            }
            reader.bytes({slot.data, static_cast<size_t>(count)});
            if (reader.ok())
                *slot.size_field =
                    static_cast<size_t>(std::min<uint64_t>(reported, std::numeric_limits<size_t>::max()));
        }
    }
    KEYSTOW_TRY(reader.finish());
    return reply;
}

} // namespace emu::client

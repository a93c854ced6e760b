// Turns a client's TEEC_Operation into an Invoke request and writes the reply back into it,
// as a TEE driver copies memory references in and out.
#pragma once

#include "protocol/wire_protocol.h"

#include <tee_client_api.h>

#include <array>
#include <cstdint>
#include <expected>

namespace emu::client {

// One slot as it travels, pointing into the client's operation and buffers.
struct PreparedSlot {
    uint32_t wire_type = wire::PARAM_NONE;
    uint8_t* data = nullptr;      // memory references: the client's bytes
    size_t size = 0;              // memory references: the client's size
    size_t* size_field = nullptr; // where the TA's reported size is written back
    TEEC_Value* value = nullptr;  // value slots
};

struct PreparedOperation {
    uint32_t wire_types = 0;
    std::array<PreparedSlot, wire::SLOT_COUNT> slots{};
};

// The memory-reference sizes of `operation` as the client gave them (for the call trace).
std::array<size_t, wire::SLOT_COUNT> client_sizes(const TEEC_Operation* operation);

// Checks the operation as the API allows it; a NULL operation has no parameters.
// TEEC_ERROR_BAD_PARAMETERS for a malformed one (unknown type, NULL buffer with a size, a
// partial reference outside its parent or against its parent's direction, unregistered
// parent), TEEC_ERROR_EXCESS_DATA when the references add up to more than a frame carries.
std::expected<PreparedOperation, TEEC_Result> prepare_operation(TEEC_Operation* operation,
                                                                uint64_t memref_limit);

wire::FrameBuilder encode_invoke(uint32_t command, const PreparedOperation& operation);

// Reads an InvokeReply payload, writing values, output bytes and reported sizes straight into
// the client's operation.
std::expected<wire::ResultAndOrigin, wire::WireError> read_invoke_reply(wire::PayloadReader& reader,
                                                                        const PreparedOperation& operation);

} // namespace emu::client

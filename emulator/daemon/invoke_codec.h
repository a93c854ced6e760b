// The daemon's side of Invoke: decodes a request straight into the TA's parameters and
// encodes the TA's answer.
#pragma once

#include "memory_budget.h"
#include "protocol/wire_protocol.h"
#include "ta_host/ta_contract.h"

#include <array>
#include <cstdint>
#include <expected>

namespace emu::daemon {

using ClientSizes = std::array<uint64_t, TEEC_CONFIG_PAYLOAD_REF_COUNT>;

struct InvokeRequest {
    // Declared first, so that it is given back after the buffers it pays for are freed.
    MemoryBudget::Charge charge;
    uint32_t command = 0;
    uint32_t param_types = 0;
    TaParams params{};
    ClientSizes client_sizes{}; // each memory reference's size as the client gave it
};

// Reads an Invoke payload. Memory references may add up to `memref_limit` bytes. What a
// request holds follows what it sends, never what it declares: an input buffer grows, and is
// charged to `budget`, as its bytes arrive (in steps that double from 64 KiB, each read
// straight into place), and output buffers are charged and mapped once the payload is complete,
// their pages untouched. A buffer is charged the memory it spans (ParamMemory::footprint()),
// whole huge pages from a megabyte up, so that the budget bounds what can become resident.
// When the budget or the memory runs out the result is NoRoom, with the reader left where it
// stopped, so that the caller can skip the rest and answer OUT_OF_MEMORY. Without a budget nothing is refused
// but what cannot be allocated. May throw std::bad_alloc.
std::expected<InvokeRequest, wire::WireError>
decode_invoke_request(wire::PayloadReader& reader, uint64_t memref_limit, MemoryBudget* budget = nullptr);

// An answer without parameters (the TA did not run): the client's operation stays as it was.
wire::FrameBuilder encode_status_reply(wire::ResultAndOrigin status);

// An answer carrying the TA's parameters. Per output reference it copies back
// min(reported size, the vector's size, the client's size) bytes, borrowed from `request`,
// which must outlive the send.
wire::FrameBuilder encode_invoke_reply(wire::ResultAndOrigin status, const InvokeRequest& request);

} // namespace emu::daemon

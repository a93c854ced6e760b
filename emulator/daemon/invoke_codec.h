// The daemon's side of Invoke: decodes a request straight into the TA's parameters and
// encodes the TA's answer.
#pragma once

#include "protocol/wire_protocol.h"
#include "trusted_app.h"

#include <array>
#include <cstdint>
#include <expected>

namespace emu::daemon {

using ClientSizes = std::array<uint64_t, TEEC_CONFIG_PAYLOAD_REF_COUNT>;

struct InvokeRequest {
    uint32_t command = 0;
    uint32_t param_types = 0;
    TaParams params{};
    ClientSizes client_sizes{}; // each memory reference's size as the client gave it
    // The client's memfd of each reference that came by the shared transport.
    std::array<UniqueFd, TEEC_CONFIG_PAYLOAD_REF_COUNT> shared{};
};

// Reads an Invoke payload. Memory references may add up to `memref_limit` bytes; each size
// is checked before its vector is allocated, and input bytes are read straight into it (from
// the frame, or from the reference's memfd). The shared transport is accepted only where
// `shared_allowed` (the connection's version has it), and only with a memfd of its own that
// is shared memory of at least the reference's size. May throw std::bad_alloc.
std::expected<InvokeRequest, wire::WireError> decode_invoke_request(wire::PayloadReader& reader,
                                                                    uint64_t memref_limit,
                                                                    bool shared_allowed = false);

// Writes the output of every shared reference (the bytes encode_invoke_reply counts) into its
// memfd, before the reply tells the client to read them. The error is an errno value.
std::expected<void, int> write_shared_outputs(const InvokeRequest& request);

// An answer without parameters (the TA did not run): the client's operation stays as it was.
wire::FrameBuilder encode_status_reply(uint32_t result, uint32_t origin, uint16_t version);

// An answer carrying the TA's parameters. Per output reference it copies back
// min(reported size, the vector's size, the client's size) bytes: in the frame, borrowed from
// `request`, which must outlive the send; or, for a shared reference, in its memfd.
wire::FrameBuilder encode_invoke_reply(uint32_t result, uint32_t origin,
                                       const InvokeRequest& request, uint16_t version);

} // namespace emu::daemon

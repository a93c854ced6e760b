// The contract between the emulated secure world and the trusted applications it hosts: what
// a session on a TA is asked, and what it answers.
//
// The daemon owns the wire; a TA sees only decoded parameters. Memory references arrive as
// owned buffers (param_memory.h): for TEEC_MEMREF_TEMP_INPUT/INOUT the client's bytes, for
// TEEC_MEMREF_TEMP_OUTPUT zeros of the client's size that cost nothing until the TA writes
// them. After invoke() the daemon copies min(size, memory.size()) bytes of output/inout slots
// back to the client and reports `size` as the size written back (a TA may report more than
// fits, with TEEC_ERROR_SHORT_BUFFER, as a real TA does).
//
// A TA that returns TEEC_ERROR_TARGET_DEAD has panicked: the daemon reports it with origin TEE,
// drops the session and answers every later call on it the same way. Every other
// non-zero result reaches the client with origin TRUSTED_APP.
//
// The TAs themselves are written against the Internal Core API and hosted behind this
// interface by hosted_ta.h; tests host small TAs of their own directly.
#pragma once

#include "param_memory.h"

#include <tee_client_api.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace emu {

struct TaParam {
    uint32_t type = TEEC_NONE;
    uint32_t a = 0; // value slots
    uint32_t b = 0;
    ParamMemory memory; // memory-reference slots
    uint64_t size = 0;  // memory-reference slots: the size the TA reports back
};

using TaParams = std::array<TaParam, TEEC_CONFIG_PAYLOAD_REF_COUNT>;

// A client's open session on a TA. Sessions of one TA may run on several threads at once
// (one per client connection); state they share must be guarded by whoever hosts the TA.
// Closing the session is destroying it.
class TaSession {
public:
    virtual ~TaSession() = default;
    virtual TEEC_Result invoke(uint32_t command, uint32_t param_types, TaParams& params) = 0;
};

struct TaEnvironment {
    // A directory that only the daemon's user can enter (mode 0700). Each TA's persistent
    // objects are in ta/<uuid>/ below it.
    std::filesystem::path state_dir;
    // The device-unique secret of this secure world (it stands for a hardware unique key).
    // Created once, on the daemon's first start; the host derives each TA's storage key from
    // it, and never logs it or lets it reach a TA or leave the secure world.
    std::array<uint8_t, 32> hardware_unique_key{};
};

struct TaDescriptor {
    std::string name; // for logs: the UUID text of a loaded TA, or a test's short name
    TEEC_UUID uuid{};
    // Opens a new session on the TA, or refuses it with a result code (reported with origin
    // TRUSTED_APP).
    std::function<std::expected<std::unique_ptr<TaSession>, TEEC_Result>()> open_session;
};

} // namespace emu

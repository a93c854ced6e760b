// The parameter set of one command invocation. A TeeOperation lives on the caller's stack
// for one invocation and points at the caller's buffers, which must stay valid until the
// invocation returns.
#pragma once

#include <tee_client_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tee {

struct TeeParam {
    enum class Kind : uint32_t {
        None = TEEC_NONE,
        ValueInOut = TEEC_VALUE_INOUT,
        TempInput = TEEC_MEMREF_TEMP_INPUT,
        TempOutput = TEEC_MEMREF_TEMP_OUTPUT,
    };

    Kind kind = Kind::None;
    uint32_t a = 0; // value slots
    uint32_t b = 0;
    void* buffer = nullptr; // memory-reference slots
    size_t size = 0;        // the caller's length before the call; the size the TEE wrote back after

    static TeeParam none() { return {}; }
    static TeeParam value_inout(uint32_t a, uint32_t b);
    // An empty buffer is passed with a valid, never written address and size 0.
    static TeeParam temp_input(std::span<const uint8_t> bytes);
    static TeeParam temp_output(std::span<uint8_t> bytes);
};

struct TeeOperation {
    std::array<TeeParam, TEEC_CONFIG_PAYLOAD_REF_COUNT> params{};

    // kind0 | kind1 << 4 | kind2 << 8 | kind3 << 12
    uint32_t param_types() const;
    // The libteec structure: every field zero but paramTypes and the fields of each slot's kind.
    TEEC_Operation to_teec() const;
    // Takes back what the TEE wrote: values of value slots, written-back sizes of references.
    void read_back(const TEEC_Operation& operation);
    // True when a memory reference is longer than a reference's 32-bit size can carry.
    bool has_oversized_reference() const;
};

} // namespace tee

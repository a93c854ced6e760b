/*
 * Turns four typed parameter slots into the structure that TEEC_InvokeCommand takes, and carries
 * the results back. The factories fill slots, to_teec copies them into a TEEC_Operation, and
 * read_back reads that same structure after the call. A slot's kind picks the union member in both
 * directions, so it must not change between the two. to_teec passes sizes on unchecked, so
 * has_oversized_reference has to be asked first.
 */
#include <tee/tee_operation.h>

#include <base/param_types.h>

#include <cstring>
#include <limits>

namespace tee {
namespace {

// The address handed over for an empty buffer: valid, never read or written.
uint8_t empty_buffer_anchor;

void* address_of(std::span<const uint8_t> bytes)
{
    // libteec has one non-const pointer for inputs and outputs alike, hence the cast; the slot's
    // kind tells the direction.
    return bytes.empty() ? &empty_buffer_anchor : const_cast<uint8_t*>(bytes.data());
}

// A kind is the slot's parameter type.
static_assert(TEEC_VALUE_INOUT == base::PARAM_VALUE_INOUT &&
              TEEC_MEMREF_TEMP_INPUT == base::PARAM_MEMREF_INPUT &&
              TEEC_MEMREF_TEMP_OUTPUT == base::PARAM_MEMREF_OUTPUT);
uint32_t type_of(TeeParam::Kind kind)
{
    return static_cast<uint32_t>(kind);
}

} // namespace

TeeParam TeeParam::value_inout(uint32_t a, uint32_t b)
{
    return TeeParam{.kind = Kind::ValueInOut, .a = a, .b = b};
}

TeeParam TeeParam::temp_input(std::span<const uint8_t> bytes)
{
    return TeeParam{.kind = Kind::TempInput, .buffer = address_of(bytes), .size = bytes.size()};
}

TeeParam TeeParam::temp_output(std::span<uint8_t> bytes)
{
    return TeeParam{.kind = Kind::TempOutput, .buffer = address_of(bytes), .size = bytes.size()};
}

uint32_t TeeOperation::param_types() const
{
    // An input in slot 0 and an output in slot 1, the rest None, give 0x5 | 0x6 << 4 = 0x65.
    return TEEC_PARAM_TYPES(type_of(params[0].kind), type_of(params[1].kind), type_of(params[2].kind),
                            type_of(params[3].kind));
}

TEEC_Operation TeeOperation::to_teec() const
{
    TEEC_Operation operation;
    std::memset(&operation, 0, sizeof operation);
    operation.started = 0;
    operation.paramTypes = param_types();
    for (size_t i = 0; i < params.size(); ++i) {
        const TeeParam& param = params[i];
        if (base::is_value(type_of(param.kind))) {
            operation.params[i].value.a = param.a;
            operation.params[i].value.b = param.b;
        } else if (base::is_memref(type_of(param.kind))) {
            operation.params[i].tmpref.buffer = param.buffer;
            operation.params[i].tmpref.size = param.size;
        }
    }
    return operation;
}

void TeeOperation::read_back(const TEEC_Operation& operation)
{
    for (size_t i = 0; i < params.size(); ++i) {
        TeeParam& param = params[i];
        if (base::is_value(type_of(param.kind))) {
            param.a = operation.params[i].value.a;
            param.b = operation.params[i].value.b;
        } else if (base::is_memref(type_of(param.kind))) {
            // Only the size comes back: the bytes themselves are already in the caller's buffer.
            param.size = operation.params[i].tmpref.size;
        }
    }
}

bool TeeOperation::has_oversized_reference() const
{
    for (const TeeParam& param : params) {
        // The limit itself passes: 0xffffffff bytes are accepted, 0x100000000 are not.
        if (base::is_memref(type_of(param.kind)) && param.size > std::numeric_limits<uint32_t>::max())
            return true;
    }
    return false;
}

} // namespace tee

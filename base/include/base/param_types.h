// The type of one parameter slot of an invocation, as both GlobalPlatform APIs number it
// (TEEC_VALUE_INPUT and TEE_PARAM_TYPE_VALUE_INPUT are both 1, a client's temporary memory
// reference and a TA's memory reference both 5 to 7): what the TEE access layer hands over,
// what the wire carries and what a hosted TA is given are classified here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base {

inline constexpr uint32_t PARAM_NONE = 0;
inline constexpr uint32_t PARAM_VALUE_INPUT = 1;
inline constexpr uint32_t PARAM_VALUE_OUTPUT = 2;
inline constexpr uint32_t PARAM_VALUE_INOUT = 3;
inline constexpr uint32_t PARAM_MEMREF_INPUT = 5;
inline constexpr uint32_t PARAM_MEMREF_OUTPUT = 6;
inline constexpr uint32_t PARAM_MEMREF_INOUT = 7;

// The type of slot `slot` in a packed parameter-types word (four bits a slot).
constexpr uint32_t slot_type(uint32_t param_types, size_t slot)
{
    return (param_types >> (4 * slot)) & 0xFu;
}
constexpr bool is_value(uint32_t type)
{
    return type >= PARAM_VALUE_INPUT && type <= PARAM_VALUE_INOUT;
}
constexpr bool is_memref(uint32_t type)
{
    return type >= PARAM_MEMREF_INPUT && type <= PARAM_MEMREF_INOUT;
}
// Input goes to the TA for these types...
constexpr bool carries_input(uint32_t type)
{
    return type == PARAM_VALUE_INPUT || type == PARAM_VALUE_INOUT || type == PARAM_MEMREF_INPUT ||
           type == PARAM_MEMREF_INOUT;
}
// ...and output comes back for these.
constexpr bool carries_output(uint32_t type)
{
    return type == PARAM_VALUE_OUTPUT || type == PARAM_VALUE_INOUT || type == PARAM_MEMREF_OUTPUT ||
           type == PARAM_MEMREF_INOUT;
}

} // namespace base

// The result codes of the TEE Client API and the text the programs must show for each,
// written out here rather than taken from the access layer, so that the tests check it.
#pragma once

#include <cstdint>

namespace testsupport {

struct ResultText {
    uint32_t code;
    const char* message;
};

inline constexpr ResultText KNOWN_RESULT_TEXTS[] = {
    {0xFFFF0000, "Non-specific cause."},
    {0xFFFF0001, "Access privileges are not sufficient."},
    {0xFFFF0002, "The operation was canceled."},
    {0xFFFF0003, "Concurrent accesses caused conflict."},
    {0xFFFF0004, "Too much data for the requested operation was passed."},
    {0xFFFF0005, "Input data was of invalid format."},
    {0xFFFF0006, "Input parameters were invalid."},
    {0xFFFF0007, "Operation is not valid in the current state."},
    {0xFFFF0008, "The requested data item is not found."},
    {0xFFFF0009, "The requested operation should exist but is not yet implemented."},
    {0xFFFF000A, "The requested operation is valid but is not supported in this implementation."},
    {0xFFFF000B, "Expected data was missing."},
    {0xFFFF000C, "System ran out of resources."},
    {0xFFFF000D, "The system is busy working on something else."},
    {0xFFFF000E, "Communication with a remote party failed."},
    {0xFFFF000F, "A security fault was detected."},
    {0xFFFF0010, "The supplied buffer is too short for the generated output."},
    {0xFFFF0011, "Undocumented."},
    {0xFFFF3024, "Trusted Application has panicked during the operation."},
};

} // namespace testsupport

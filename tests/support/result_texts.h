// The result codes of the TEE Client API and the text the programs must show for each,
// written out here rather than taken from the access layer: the access layer's unit tests and
// the fault matrix (through the programs' output) compare against it.
#pragma once

#include <tee_client_api.h>

#include <cstdint>

namespace testsupport {

struct ResultText {
    uint32_t code;
    const char* message;
};

inline constexpr ResultText KNOWN_RESULT_TEXTS[] = {
    {TEEC_ERROR_GENERIC, "Non-specific cause."},
    {TEEC_ERROR_ACCESS_DENIED, "Access privileges are not sufficient."},
    {TEEC_ERROR_CANCEL, "The operation was canceled."},
    {TEEC_ERROR_ACCESS_CONFLICT, "Concurrent accesses caused conflict."},
    {TEEC_ERROR_EXCESS_DATA, "Too much data for the requested operation was passed."},
    {TEEC_ERROR_BAD_FORMAT, "Input data was of invalid format."},
    {TEEC_ERROR_BAD_PARAMETERS, "Input parameters were invalid."},
    {TEEC_ERROR_BAD_STATE, "Operation is not valid in the current state."},
    {TEEC_ERROR_ITEM_NOT_FOUND, "The requested data item is not found."},
    {TEEC_ERROR_NOT_IMPLEMENTED, "The requested operation should exist but is not yet implemented."},
    {TEEC_ERROR_NOT_SUPPORTED,
     "The requested operation is valid but is not supported in this implementation."},
    {TEEC_ERROR_NO_DATA, "Expected data was missing."},
    {TEEC_ERROR_OUT_OF_MEMORY, "System ran out of resources."},
    {TEEC_ERROR_BUSY, "The system is busy working on something else."},
    {TEEC_ERROR_COMMUNICATION, "Communication with a remote party failed."},
    {TEEC_ERROR_SECURITY, "A security fault was detected."},
    {TEEC_ERROR_SHORT_BUFFER, "The supplied buffer is too short for the generated output."},
    {TEEC_ERROR_EXTERNAL_CANCEL, "Undocumented."},
    {TEEC_ERROR_TARGET_DEAD, "Trusted Application has panicked during the operation."},
};

} // namespace testsupport

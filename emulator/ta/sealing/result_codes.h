// Every result this TA returns, by reason, in one place (the README keeps the same table).
// The codes are chosen so that a client's generic text for them reads right.
#pragma once

#include "blob.h"

#include <tee_client_api.h>

namespace emu::sealing {

inline constexpr TEEC_Result RESULT_UNKNOWN_COMMAND = TEEC_ERROR_NOT_SUPPORTED;
inline constexpr TEEC_Result RESULT_BAD_PARAMETERS = TEEC_ERROR_BAD_PARAMETERS;
inline constexpr TEEC_Result RESULT_OUTPUT_TOO_SMALL = TEEC_ERROR_SHORT_BUFFER;
inline constexpr TEEC_Result RESULT_NO_ROOT_KEY = TEEC_ERROR_BAD_STATE;
inline constexpr TEEC_Result RESULT_ROOT_KEY_EXISTS = TEEC_ERROR_ACCESS_CONFLICT;
inline constexpr TEEC_Result RESULT_COUNTER_EXHAUSTED = TEEC_ERROR_BAD_STATE;
// Disk full or any other failed write: "System ran out of resources." (the stored state is
// unchanged). TEEC_ERROR_STORAGE_NO_SPACE would have no text of its own in the client.
inline constexpr TEEC_Result RESULT_STORAGE_FAILED = TEEC_ERROR_OUT_OF_MEMORY;
inline constexpr TEEC_Result RESULT_INTERNAL = TEEC_ERROR_GENERIC;

constexpr TEEC_Result result_for(BlobError error)
{
    switch (error) {
    case BlobError::Malformed:
        return TEEC_ERROR_BAD_FORMAT;
    case BlobError::OtherDevice:
        return TEEC_ERROR_ACCESS_DENIED;
    case BlobError::RolledBack: // voided by rotate or a raised watermark
        return TEEC_ERROR_ITEM_NOT_FOUND;
    case BlobError::NeverIssued:
    case BlobError::Forged:
        return TEEC_ERROR_SECURITY;
    case BlobError::Internal:
        break;
    }
    return RESULT_INTERNAL;
}

} // namespace emu::sealing

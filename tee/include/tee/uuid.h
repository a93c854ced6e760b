#pragma once

#include <tee/tee_error.h>

#include <tee_client_api.h>

#include <expected>
#include <string_view>

namespace tee {

// The 36-character hyphenated form, hexadecimal digits in either case. Any other text gives
// TEEC_ERROR_BAD_FORMAT with origin 0 and raw code 0.
std::expected<TEEC_UUID, TeeError> uuid_from_text(std::string_view text);

} // namespace tee

// The text form of a TA's UUID ("0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10"), as plans, logs and
// traces show it.
#pragma once

#include <tee_client_api.h>

#include <optional>
#include <string>
#include <string_view>

namespace emu {

// Accepts exactly 8-4-4-4-12 hex digits, either case.
std::optional<TEEC_UUID> parse_uuid(std::string_view text);

// Lower-case hex, 8-4-4-4-12.
std::string format_uuid(const TEEC_UUID& uuid);

bool same_uuid(const TEEC_UUID& left, const TEEC_UUID& right);

} // namespace emu

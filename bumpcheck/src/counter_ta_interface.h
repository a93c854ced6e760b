// The counter TA's protocol as bumpcheck names it; the values are the TA's contract
// (counter_ta_protocol.h), which the TA itself is built with.
#pragma once

#include <counter_ta_protocol.h>

#include <cstdint>
#include <string_view>

namespace bumpcheck {

inline constexpr std::string_view COUNTER_TA_UUID = COUNTER_TA_UUID_TEXT;
inline constexpr uint32_t INC_VALUE = COUNTER_TA_CMD_INC_VALUE;

} // namespace bumpcheck

// The counter TA's command protocol, shared by its client and the TA.
//
//   id  command    param types  slot 0
//   0   INC_VALUE  0x0003       VALUE_INOUT: a = the value to increment (b = 0) -> a + 1
#pragma once

#include <cstdint>
#include <string_view>

namespace bumpcheck {

inline constexpr std::string_view COUNTER_TA_UUID = "0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10";
inline constexpr uint32_t INC_VALUE = 0;

} // namespace bumpcheck

#pragma once

namespace common {

// The three ways a run of either program ends.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_REPORTED_FAILURE = 1; // one error line was written
inline constexpr int EXIT_INTERNAL_STOP = 101;  // a violated check or unwritable output

} // namespace common

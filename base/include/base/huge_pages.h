// Where a buffer is worth huge pages. Filling memory costs mostly page faults: one per 4 KiB,
// or one per 2 MiB on a huge page, whose clearing costs about a third of what 256 small faults
// do. From a megabyte up, the programs' buffers and the secure world's take whole huge pages.
#pragma once

#include <cstddef>

namespace base {

inline constexpr size_t HUGE_PAGE_SIZE = size_t{2} << 20;
inline constexpr size_t HUGE_PAGES_FROM = size_t{1} << 20;

} // namespace base

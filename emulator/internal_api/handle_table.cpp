/*
 * Adds entries under rising numbers from 1, advancing only once the insertion has succeeded, and
 * fills reserved entries without inserting.
 */
#include "handle_table.h"

#include <type_traits>

namespace emu::internal_api {

uintptr_t HandleTable::add(HandleEntry&& entry)
{
    entries_.emplace(next_, std::move(entry));
    return next_++;
}

void HandleTable::fill(uintptr_t handle, HandleEntry&& entry) noexcept
{
    static_assert(std::is_nothrow_move_assignable_v<HandleEntry>);
    entries_.find(handle)->second = std::move(entry);
}

} // namespace emu::internal_api

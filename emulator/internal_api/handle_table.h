// One instance's live handles. A handle's value is a number that this table handed out and
// never hands out again, so a stale handle, a forged one or one of another instance is
// recognised as not being live here, and never dereferenced.
#pragma once

#include "handle_entries.h"

#include <cstdint>
#include <unordered_map>
#include <variant>

namespace emu::internal_api {

// std::monostate: a reserved handle that has no entry yet.
using HandleEntry = std::variant<std::monostate, TransientKey, PersistentObject, AeOperation>;

class HandleTable {
public:
    HandleTable() = default;
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // A new handle for `entry`. Throws std::bad_alloc.
    uintptr_t add(HandleEntry&& entry);

    // A handle in two steps, for a call that must not fail once it has changed something
    // (a created object): reserve() may throw std::bad_alloc; fill() does not. Until it is
    // filled the handle is not live.
    uintptr_t reserve() { return add(std::monostate{}); }
    void fill(uintptr_t handle, HandleEntry&& entry) noexcept;

    // The live entry behind `handle`, if there is one and it is a T.
    template <typename T>
    T* find(uintptr_t handle)
    {
        auto it = entries_.find(handle);
        return it == entries_.end() ? nullptr : std::get_if<T>(&it->second);
    }

    HandleEntry* find_any(uintptr_t handle)
    {
        auto it = entries_.find(handle);
        return it == entries_.end() || std::holds_alternative<std::monostate>(it->second) ? nullptr
                                                                                          : &it->second;
    }

    void erase(uintptr_t handle) { entries_.erase(handle); }

private:
    std::unordered_map<uintptr_t, HandleEntry> entries_;
    uintptr_t next_ = 1;
};

} // namespace emu::internal_api

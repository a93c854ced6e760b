// What one TA instance holds: the Internal Core API functions act on these.
#pragma once

#include "handle_table.h"
#include "object_store.h"
#include "ta_heap.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace emu::internal_api {

// A memory reference of the call the instance is running.
struct CallMemref {
    const uint8_t* begin = nullptr;
    size_t size = 0;
    bool writable = false; // an output or in-out reference
};

struct InstanceResources {
    explicit InstanceResources(std::shared_ptr<ObjectStore> private_storage)
        : store(std::move(private_storage))
    {
    }

    const std::shared_ptr<ObjectStore> store;
    TaHeap heap;
    HandleTable handles;
    const void* instance_data = nullptr;
    // The current call's memory references (none outside a call), which
    // TEE_CheckMemoryAccessRights knows from the TA's own memory.
    std::array<CallMemref, TEE_NUM_PARAMS> memrefs{};
};

} // namespace emu::internal_api

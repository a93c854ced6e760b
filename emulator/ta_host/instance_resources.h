// What one TA instance holds: the Internal Core API functions act on these.
#pragma once

#include "handle_table.h"
#include "object_store.h"
#include "ta_heap.h"

#include <memory>

namespace emu::ta_host {

struct InstanceResources {
    explicit InstanceResources(std::shared_ptr<ObjectStore> private_storage)
        : store(std::move(private_storage))
    {
    }

    const std::shared_ptr<ObjectStore> store;
    TaHeap heap;
    HandleTable handles;
    const void* instance_data = nullptr;
};

} // namespace emu::ta_host

/*
 * Keeps a per-thread pointer to the entered instance, through which the TEE_* functions reach
 * their resources. Each EnteredInstance saves the pointer it replaces and restores it, so entries
 * can nest on one thread but must end in reverse order.
 */
#include "instance_context.h"

#include "instance_resources.h"

#include <cstdio>
#include <cstdlib>

namespace emu::internal_api {
namespace {

thread_local InstanceContext* current = nullptr;

} // namespace

InstanceContext::InstanceContext(std::shared_ptr<ObjectStore> store)
    : resources_(std::make_unique<InstanceResources>(std::move(store)))
{
}

InstanceContext::~InstanceContext() = default;

void InstanceContext::release() noexcept
{
    resources_.reset();
}

EnteredInstance::EnteredInstance(InstanceContext& context) : previous_(current)
{
    current = &context;
}

EnteredInstance::~EnteredInstance()
{
    current = previous_;
}

InstanceResources& current_instance(const char* function)
{
    if (!current) {
        std::fprintf(stderr, "keystow-teed: %s called outside any TA instance\n", function);
        std::abort();
    }
    return current->resources();
}

} // namespace emu::internal_api

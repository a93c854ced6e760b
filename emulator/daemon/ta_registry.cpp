/*
 * Keeps TA descriptors in a vector; add runs find's linear scan first, so each UUID occurs once.
 */
#include "ta_registry.h"

#include <base/uuid_text.h>

namespace emu::daemon {

std::expected<void, std::string> TaRegistry::add(TaDescriptor descriptor)
{
    if (find(descriptor.uuid))
        return std::unexpected("two TAs with UUID " + base::uuid_text(descriptor.uuid));
    descriptors_.push_back(std::move(descriptor));
    return {};
}

// The result points into the vector, so rely on it only until the next add, which may reallocate.
const TaDescriptor* TaRegistry::find(const TEEC_UUID& uuid) const
{
    for (const TaDescriptor& descriptor : descriptors_)
        if (base::same_uuid(descriptor.uuid, uuid))
            return &descriptor;
    return nullptr;
}

} // namespace emu::daemon

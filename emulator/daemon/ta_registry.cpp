#include "ta_registry.h"

#include "common/uuid_text.h"

namespace emu::daemon {

std::expected<void, std::string> TaRegistry::add(TaDescriptor descriptor)
{
    if (find(descriptor.uuid))
        return std::unexpected("two TAs with UUID " + format_uuid(descriptor.uuid));
    descriptors_.push_back(std::move(descriptor));
    return {};
}

const TaDescriptor* TaRegistry::find(const TEEC_UUID& uuid) const
{
    for (const TaDescriptor& descriptor : descriptors_)
        if (same_uuid(descriptor.uuid, uuid))
            return &descriptor;
    return nullptr;
}

} // namespace emu::daemon

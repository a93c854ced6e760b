// The TAs this secure world hosts, found by UUID.
#pragma once

#include "ta_host/ta_contract.h"

#include <expected>
#include <string>
#include <vector>

namespace emu::daemon {

class TaRegistry {
public:
    // Refuses a second TA with the same UUID.
    std::expected<void, std::string> add(TaDescriptor descriptor);
    const TaDescriptor* find(const TEEC_UUID& uuid) const;

private:
    std::vector<TaDescriptor> descriptors_;
};

} // namespace emu::daemon

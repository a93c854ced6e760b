// The secure world without faults: sessions opened on the registered TAs. A TA that panics
// (TARGET_DEAD, or an exception escaping it) ends its session, which answers every later call
// with TARGET_DEAD from TEE.
#pragma once

#include "secure_world_front.h"
#include "ta_registry.h"

namespace emu::daemon {

class TaFront final : public SecureWorldFront {
public:
    explicit TaFront(const TaRegistry& tas) : tas_(tas) {}

    TEEC_Result initialize_context() override { return TEEC_SUCCESS; }
    OpenAnswer open_session(const TEEC_UUID& uuid, uint32_t login) override;

private:
    const TaRegistry& tas_;
};

} // namespace emu::daemon

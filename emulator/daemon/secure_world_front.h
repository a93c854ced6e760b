// What a connection asks of the secure world behind it (a context, a session, a command) and
// what it answers. The registered TAs answer (ta_front.h); a fault plan may stand in front of
// them (planned_faults.h). A connection only puts these answers on the wire.
#pragma once

#include "invoke_codec.h"
#include "protocol/wire_protocol.h"

#include <tee_client_api.h>

#include <cstdint>
#include <memory>

namespace emu::daemon {

// How an answer goes back to the client.
enum class Delivery {
    WithParams, // result, origin and the parameters as the session left them
    StatusOnly, // result and origin: the client's operation stays as it was
    HangUp,     // no answer: the connection is dropped
};

struct InvokeAnswer {
    Delivery delivery = Delivery::WithParams;
    wire::ResultAndOrigin status{TEEC_SUCCESS, TEEC_ORIGIN_TRUSTED_APP};
};

// A client's open session, as the front hands it to the client's connection. Destroying it
// closes it.
class FrontSession {
public:
    virtual ~FrontSession() = default;
    // Runs request's command on its parameters, in place.
    virtual InvokeAnswer invoke(InvokeRequest& request) = 0;
    // False once the session is dead: each of its calls answers TARGET_DEAD from TEE.
    virtual bool alive() const = 0;
};

struct OpenAnswer {
    bool hang_up = false; // no answer: the connection is dropped
    wire::ResultAndOrigin status{TEEC_SUCCESS, TEEC_ORIGIN_TEE};
    std::unique_ptr<FrontSession> session; // the open session, when status.result is TEEC_SUCCESS
};

// The secure world as a connection reaches it. Safe to call from several connections at once.
class SecureWorldFront {
public:
    virtual ~SecureWorldFront() = default;
    // A context's handshake: TEEC_SUCCESS or the code it fails with.
    virtual TEEC_Result initialize_context() = 0;
    virtual OpenAnswer open_session(const TEEC_UUID& uuid, uint32_t login) = 0;
};

} // namespace emu::daemon

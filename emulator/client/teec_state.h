// What the library keeps behind the opaque "imp" pointers of the API's structures.
#pragma once

#include "daemon_link.h"

#include <tee_client_api.h>

#include <memory>
#include <mutex>
#include <string>

// A context remembers where the secure world is; it holds no connection of its own.
struct teec_context_imp {
    std::string socket_path;
};

// Each session owns its connection, so sessions never wait for one another and one broken
// session leaves the others alone. The mutex serialises calls on the one connection.
struct teec_session_imp {
    std::mutex mutex;
    emu::client::DaemonLink link;
    bool broken = false; // the connection failed; every later call reports COMMUNICATION
};

struct teec_shm_imp {
    std::unique_ptr<uint8_t[]> allocated; // set by TEEC_AllocateSharedMemory
};

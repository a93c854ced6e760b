// One TA instance's resources, and which instance the TEE_* functions of the Internal Core API
// act on: the current thread's, set by EnteredInstance around each entry point.
#pragma once

#include <tee_internal_api.h>

#include <memory>

namespace emu::internal_api {

// Thrown by TEE_Panic, and by any TEE_* function that finds the TA misusing it; the TA host
// catches it at the entry-point boundary and the instance is dead.
struct TaPanic {
    TEE_Result code;
    const char* reason = "TEE_Panic"; // static text: what the TA did wrong
};

class ObjectStore;
struct InstanceResources;

class InstanceContext {
public:
    // `store`: the TA's private storage (null: the TA has none, and every storage ID is
    // missing to it).
    explicit InstanceContext(std::shared_ptr<ObjectStore> store);
    // Releases every allocation, operation and object handle the instance still holds, so a
    // panicked or destroyed TA leaks nothing into the daemon.
    ~InstanceContext();
    InstanceContext(const InstanceContext&) = delete;
    InstanceContext& operator=(const InstanceContext&) = delete;

    // Releases them now: for an instance that has panicked, whose sessions may stay open
    // long after. No entry point may run in it again (resources() is gone).
    void release() noexcept;

    InstanceResources& resources() { return *resources_; }

private:
    std::unique_ptr<InstanceResources> resources_;
};

// Makes `context` the current thread's instance for its lifetime, then restores the previous
// one. One instance is entered by one thread at a time (the TA host's duty).
class EnteredInstance {
public:
    explicit EnteredInstance(InstanceContext& context);
    ~EnteredInstance();
    EnteredInstance(const EnteredInstance&) = delete;
    EnteredInstance& operator=(const EnteredInstance&) = delete;

private:
    InstanceContext* previous_;
};

// The current thread's instance. A TEE_* call with none is a bug of the host, not of the TA:
// it says so on stderr (naming `function`) and aborts.
InstanceResources& current_instance(const char* function);

} // namespace emu::internal_api

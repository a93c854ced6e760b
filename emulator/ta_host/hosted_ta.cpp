#include "hosted_ta.h"

#include "host_log.h"
#include "internal_api/instance_context.h"
#include "internal_api/instance_resources.h"

#include <base/param_types.h>
#include <base/try.h>

#include <cstring>
#include <mutex>
#include <new>

namespace emu::ta_host {
namespace {

using internal_api::EnteredInstance;
using internal_api::InstanceContext;
using internal_api::TaPanic;

// The TA is handed the parameter types as they arrived.
static_assert(TEE_PARAM_TYPE_VALUE_INPUT == base::PARAM_VALUE_INPUT &&
              TEE_PARAM_TYPE_VALUE_INOUT == base::PARAM_VALUE_INOUT &&
              TEE_PARAM_TYPE_MEMREF_INPUT == base::PARAM_MEMREF_INPUT &&
              TEE_PARAM_TYPE_MEMREF_INOUT == base::PARAM_MEMREF_INOUT);

class Instance {
public:
    explicit Instance(std::shared_ptr<internal_api::ObjectStore> store) : context(std::move(store)) {}

    std::mutex mutex; // one entry point at a time; guards the fields below
    InstanceContext context;
    bool created = false; // TA_CreateEntryPoint succeeded: TA_DestroyEntryPoint is owed
    bool dead = false;    // panicked: no entry point runs again
    size_t sessions = 0;  // changed under HostedTa::mutex_ too, so either lock may read it
};

class HostedTa : public std::enable_shared_from_this<HostedTa> {
public:
    HostedTa(std::string name, TaEntryPoints entry, std::shared_ptr<TaModule> module,
             std::shared_ptr<internal_api::ObjectStore> store)
        : name_(std::move(name)), entry_(entry), module_(std::move(module)), store_(std::move(store))
    {
    }

    ~HostedTa()
    {
        // A kept-alive instance ends with the daemon; its module is unloaded after it.
        if (shared_) {
            std::lock_guard lock(shared_->mutex);
            destroy(*shared_);
        }
    }

    std::expected<std::unique_ptr<TaSession>, TEEC_Result> open_session();
    void close_session(const std::shared_ptr<Instance>& instance, void* session_context);
    TEEC_Result invoke(Instance& instance, void* session_context, uint32_t command, uint32_t param_types,
                       TaParams& params);

private:
    // An instance with its lock held, while a session is opened on it.
    struct LockedInstance {
        std::shared_ptr<Instance> instance;
        std::unique_lock<std::mutex> lock;
    };

    bool flag(uint32_t f) const { return (entry_.head.flags & f) != 0; }

    // Runs one entry point of `instance` (its mutex held). A panic kills the instance, and
    // what it held (memory, its key among it, operations, object handles and their claims)
    // goes at once: its sessions may stay open long after, and the next instance may need
    // the same objects.
    template <typename Call>
    TEE_Result enter(Instance& instance, const char* what, Call call)
    {
        if (instance.dead)
            return TEE_ERROR_TARGET_DEAD;
        try {
            EnteredInstance entered(instance.context);
            return call();
        } catch (const TaPanic& panic) {
            instance.dead = true;
            instance.context.release();
            log_line("TA " + name_ + " panicked (code 0x" + hex(panic.code) + ") in " + what +
                     "; its instance is dead");
            return TEE_ERROR_TARGET_DEAD;
        }
    }

    void destroy(Instance& instance)
    {
        if (instance.created && !instance.dead)
            enter(instance, "TA_DestroyEntryPoint", [&] {
                entry_.destroy();
                return TEE_SUCCESS;
            });
        instance.created = false;
    }

    // The instance a new session runs in, its lock held (mutex_ held): a single-instance TA's
    // live one when there is one, else a new one.
    std::expected<LockedInstance, TEEC_Result> instance_for_session()
    {
        if (flag(TA_FLAG_SINGLE_INSTANCE) && shared_) {
            // Whether it is dead is known only under its lock (a call on it may be panicking).
            std::unique_lock lock(shared_->mutex);
            if (!shared_->dead) {
                if (!flag(TA_FLAG_MULTI_SESSION) && shared_->sessions > 0)
                    return std::unexpected(TEE_ERROR_BUSY);
                return LockedInstance{shared_, std::move(lock)};
            }
        }
        auto created = KEYSTOW_TRY(create_instance());
        if (flag(TA_FLAG_SINGLE_INSTANCE))
            shared_ = created.instance;
        return created;
    }

    // A new instance in which TA_CreateEntryPoint has succeeded, its lock held.
    std::expected<LockedInstance, TEEC_Result> create_instance()
    {
        std::shared_ptr<Instance> instance;
        try {
            instance = std::make_shared<Instance>(store_);
        } catch (const std::bad_alloc&) {
            return std::unexpected(TEE_ERROR_OUT_OF_MEMORY);
        }
        std::unique_lock lock(instance->mutex);
        TEE_Result created = enter(*instance, "TA_CreateEntryPoint", [&] { return entry_.create(); });
        if (created != TEE_SUCCESS)
            return std::unexpected(created);
        instance->created = true;
        return LockedInstance{std::move(instance), std::move(lock)};
    }

    // A session leaves its instance (mutex_ and the instance's lock held).
    void end_session(const std::shared_ptr<Instance>& instance, void* session_context)
    {
        enter(*instance, "TA_CloseSessionEntryPoint", [&] {
            entry_.close_session(session_context);
            return TEE_SUCCESS;
        });
        --instance->sessions;
        end_if_unused(instance);
    }

    // An instance no session uses ends, unless the TA keeps it alive and it has not panicked
    // (mutex_ and the instance's lock held).
    void end_if_unused(const std::shared_ptr<Instance>& instance)
    {
        if (instance->sessions > 0 || (flag(TA_FLAG_INSTANCE_KEEP_ALIVE) && !instance->dead))
            return;
        destroy(*instance);
        if (shared_ == instance)
            shared_.reset();
    }

    static std::string hex(uint32_t value)
    {
        char text[9];
        std::snprintf(text, sizeof text, "%08x", value);
        return text;
    }

    const std::string name_;
    const TaEntryPoints entry_;
    const std::shared_ptr<TaModule> module_; // outlives every instance (declared first)
    const std::shared_ptr<internal_api::ObjectStore> store_;
    std::mutex mutex_;                 // guards shared_ and instance creation
    std::shared_ptr<Instance> shared_; // the instance of a single-instance TA
};

// A session on one instance of the TA; destroying it closes the session there.
class SessionOnInstance final : public TaSession {
public:
    SessionOnInstance(std::shared_ptr<HostedTa> ta, std::shared_ptr<Instance> instance, void* session_context)
        : ta_(std::move(ta)), instance_(std::move(instance)), session_context_(session_context)
    {
    }
    ~SessionOnInstance() override { ta_->close_session(instance_, session_context_); }

    TEEC_Result invoke(uint32_t command, uint32_t param_types, TaParams& params) override
    {
        return ta_->invoke(*instance_, session_context_, command, param_types, params);
    }

private:
    std::shared_ptr<HostedTa> ta_;
    std::shared_ptr<Instance> instance_;
    void* session_context_;
};

std::expected<std::unique_ptr<TaSession>, TEEC_Result> HostedTa::open_session()
{
    std::lock_guard ta_lock(mutex_);
    auto [instance, lock] = KEYSTOW_TRY(instance_for_session());

    void* session_context = nullptr;
    TEE_Param no_params[TEE_NUM_PARAMS]{};
    TEE_Result opened = enter(*instance, "TA_OpenSessionEntryPoint", [&] {
        return entry_.open_session(TEE_PARAM_TYPES(TEE_PARAM_TYPE_NONE, TEE_PARAM_TYPE_NONE,
                                                   TEE_PARAM_TYPE_NONE, TEE_PARAM_TYPE_NONE),
                                   no_params, &session_context);
    });
    if (opened != TEE_SUCCESS) {
        end_if_unused(instance);
        return std::unexpected(opened);
    }
    ++instance->sessions;
    try {
        return std::make_unique<SessionOnInstance>(shared_from_this(), instance, session_context);
    } catch (const std::bad_alloc&) {
        // The TA has a session nobody can reach: close it as a client would.
        end_session(instance, session_context);
        return std::unexpected(TEE_ERROR_OUT_OF_MEMORY);
    }
}

void HostedTa::close_session(const std::shared_ptr<Instance>& instance, void* session_context)
{
    std::lock_guard ta_lock(mutex_);
    std::lock_guard lock(instance->mutex);
    end_session(instance, session_context);
}

// The TA sees the client's buffers in place; the sizes it writes back are reported as they
// are (a TA that answers TEE_ERROR_SHORT_BUFFER reports the size it needs).
TEEC_Result HostedTa::invoke(Instance& instance, void* session_context, uint32_t command,
                             uint32_t param_types, TaParams& params)
{
    TEE_Param ta_params[TEE_NUM_PARAMS]{};
    for (size_t i = 0; i < TEE_NUM_PARAMS; ++i) {
        uint32_t type = base::slot_type(param_types, i);
        TaParam& param = params[i];
        if (base::is_value(type)) {
            ta_params[i].value.a = param.a;
            ta_params[i].value.b = param.b;
        } else if (base::is_memref(type)) {
            ta_params[i].memref.buffer = param.memory.empty() ? nullptr : param.memory.data();
            ta_params[i].memref.size = param.memory.size();
        }
    }
    std::lock_guard lock(instance.mutex);
    // A dead instance's resources are gone, and no entry point runs in it again.
    if (instance.dead)
        return TEEC_ERROR_TARGET_DEAD;
    auto& memrefs = instance.context.resources().memrefs;
    for (size_t i = 0; i < TEE_NUM_PARAMS; ++i) {
        uint32_t type = base::slot_type(param_types, i);
        memrefs[i] = base::is_memref(type)
                         ? internal_api::CallMemref{static_cast<const uint8_t*>(ta_params[i].memref.buffer),
                                                    ta_params[i].memref.size, base::carries_output(type)}
                         : internal_api::CallMemref{};
    }
    TEE_Result result = enter(instance, "TA_InvokeCommandEntryPoint", [&] {
        return entry_.invoke(session_context, command, param_types, ta_params);
    });
    // A panic released the instance's resources, the call's references among them.
    if (instance.dead)
        return TEEC_ERROR_TARGET_DEAD;
    memrefs = {};
    for (size_t i = 0; i < TEE_NUM_PARAMS; ++i) {
        uint32_t type = base::slot_type(param_types, i);
        if (!base::carries_output(type))
            continue;
        if (base::is_value(type)) {
            params[i].a = ta_params[i].value.a;
            params[i].b = ta_params[i].value.b;
        } else {
            params[i].size = ta_params[i].memref.size;
        }
    }
    return result;
}

} // namespace

TaDescriptor host_ta(std::string name, TaEntryPoints entry_points, std::shared_ptr<TaModule> module,
                     std::shared_ptr<internal_api::ObjectStore> store)
{
    TaDescriptor descriptor;
    descriptor.name = name;
    std::memcpy(&descriptor.uuid, &entry_points.head.uuid, sizeof descriptor.uuid);
    auto ta = std::make_shared<HostedTa>(std::move(name), entry_points, std::move(module), std::move(store));
    descriptor.open_session = [ta]() { return ta->open_session(); };
    return descriptor;
}

} // namespace emu::ta_host

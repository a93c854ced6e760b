// What every TEE_* function does around its work: find the current instance, panic the TA
// for a misuse, and keep host exceptions from unwinding into the TA's C code.
#pragma once

#include "instance_context.h"
#include "instance_resources.h"

#include <tee_internal_api.h>

#include <cstdint>
#include <exception>
#include <new>
#include <type_traits>

namespace emu::internal_api {

[[noreturn]] inline void panic(TEE_Result code, const char* reason)
{
    throw TaPanic{code, reason};
}

// Runs `body`. Running out of memory becomes TEE_ERROR_OUT_OF_MEMORY; any other host failure
// a panic (TEE_ERROR_GENERIC). For the functions that may return TEE_ERROR_OUT_OF_MEMORY.
template <typename Body>
TEE_Result returning_out_of_memory(Body&& body)
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return TEE_ERROR_OUT_OF_MEMORY;
    } catch (const std::exception&) {
        panic(TEE_ERROR_GENERIC, "the host failed");
    }
}

// Runs `body`; a host failure, even running out of memory, panics the TA. For the functions
// that cannot report it.
template <typename Body>
auto panicking_on_failure(Body&& body) -> decltype(body())
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        panic(TEE_ERROR_OUT_OF_MEMORY, "the host ran out of memory");
    } catch (const std::exception&) {
        panic(TEE_ERROR_GENERIC, "the host failed");
    }
}

template <typename Handle>
uintptr_t handle_value(Handle handle)
{
    return reinterpret_cast<uintptr_t>(handle);
}

template <typename Handle>
Handle to_handle(uintptr_t value)
{
    return reinterpret_cast<Handle>(value);
}

// The entry behind `handle` if it is one of the instance's live T handles; else the TA panics.
template <typename T, typename Handle>
T& live(InstanceResources& instance, Handle handle, const char* reason)
{
    T* entry = instance.handles.find<T>(handle_value(handle));
    if (!entry)
        panic(TEE_ERROR_BAD_PARAMETERS, reason);
    return *entry;
}

// A TA's buffer: null only when it is empty.
inline void require_buffer(const void* buffer, size_t size, const char* reason)
{
    if (!buffer && size != 0)
        panic(TEE_ERROR_BAD_PARAMETERS, reason);
}

} // namespace emu::internal_api

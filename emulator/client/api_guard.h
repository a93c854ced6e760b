// The TEEC_ functions are C entry points: no exception may leave them. Running out of memory
// becomes TEEC_ERROR_OUT_OF_MEMORY, anything else TEEC_ERROR_GENERIC.
#pragma once

#include <tee_client_api.h>

#include <new>
#include <utility>

namespace emu::client {

// Runs `call`; an exception becomes `failure(code)`, of the same type as what `call` returns.
template <typename Call, typename Failure>
auto guarded(Call&& call, Failure&& failure) -> decltype(call())
{
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return failure(TEEC_ERROR_OUT_OF_MEMORY);
    } catch (...) {
        return failure(TEEC_ERROR_GENERIC);
    }
}

// For calls that return a bare result code.
template <typename Call>
TEEC_Result guarded(Call&& call)
{
    return guarded(std::forward<Call>(call), [](TEEC_Result result) { return result; });
}

} // namespace emu::client

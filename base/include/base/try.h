// How a failure travels: as a value, one type per layer. The TEE access layer fails with a
// tee::TeeError, a system call with its errno value, the programs above them with a
// common::Failure (common/outcome.h), the emulated secure world with the error of its layer
// (a WireError on the wire, a TEEC_Result at the API, a text at start-up). A function either
// hands its callee's failure on as it is (KEYSTOW_TRY, converted to its own error type) or
// puts its own context into it explicitly.
#pragma once

#include <expected>
#include <utility>

// Evaluates `expression`, a std::expected. On failure the enclosing function returns that
// error, converted to its own error type; otherwise the whole is the value (nothing for
// std::expected<void, E>). A GNU statement expression, which both compilers in use accept;
// __extension__ keeps -Wpedantic quiet about it.
#define KEYSTOW_TRY(expression)                                             \
    __extension__({                                                         \
        auto keystow_try_result_ = (expression);                            \
        if (!keystow_try_result_)                                           \
            return std::unexpected(std::move(keystow_try_result_).error()); \
        *std::move(keystow_try_result_);                                    \
    })

// A shared handle to one initialised TEE context, and the sessions opened on it.
//
// The context's state lives on the heap: an atomic count of holders, a mutex around session
// opening and the TEEC_Context itself, which never moves while anyone holds it. Every handle
// and every open session is a holder; the release that brings the count to zero finalises
// the context. A session therefore always closes before its context is finalised, whatever
// order the caller drops its handles in.
#pragma once

#include <tee/tee_error.h>
#include <tee/tee_operation.h>

#include <tee_client_api.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>

namespace tee {

class TeeSession;

class TeeContext {
public:
    // TEEC_InitializeContext on the default TEE. A failure carries origin 0.
    static std::expected<TeeContext, TeeError> create();

    TeeContext(const TeeContext& other);
    TeeContext& operator=(const TeeContext& other);
    TeeContext(TeeContext&& other) noexcept;
    TeeContext& operator=(TeeContext&& other) noexcept;
    ~TeeContext();

    // TEEC_OpenSession with public login, no connection data and no operation, under the
    // context's mutex. On failure the count of holders is unchanged.
    std::expected<TeeSession, TeeError> open_session(const TEEC_UUID& uuid);

    // The number of holders of the shared state (handles and open sessions).
    uint32_t holder_count() const;

private:
    struct State {
        std::atomic<uint32_t> count{1};
        std::mutex mutex;
        TEEC_Context context{};
    };

    explicit TeeContext(State* state) : state_(state) {}
    void release();

    State* state_;
};

class TeeSession {
public:
    TeeSession(TeeSession&& other) noexcept;
    TeeSession& operator=(TeeSession&& other) noexcept;
    TeeSession(const TeeSession&) = delete;
    TeeSession& operator=(const TeeSession&) = delete;
    // TEEC_CloseSession, then the session's context holder goes.
    ~TeeSession();

    // TEEC_InvokeCommand; on success the operation holds what the TA wrote back. A memory
    // reference longer than 32 bits of size can describe is refused before anything is
    // sent, with TEEC_ERROR_EXCESS_DATA from the API.
    std::expected<void, TeeError> invoke(uint32_t command, TeeOperation& operation);

private:
    friend class TeeContext;
    TeeSession(TeeContext context, const TEEC_Session& session)
        : context_(std::move(context)), session_(session)
    {
    }
    void close();

    TeeContext context_;
    TEEC_Session session_;
    bool open_ = true;
};

} // namespace tee

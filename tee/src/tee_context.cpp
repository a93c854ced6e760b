#include <tee/tee_context.h>

#include <base/try.h>

#include <cstring>
#include <utility>

namespace tee {

std::expected<TeeContext, TeeError> TeeContext::create()
{
    TEEC_Context context;
    std::memset(&context, 0, sizeof context);
    if (TEEC_Result result = TEEC_InitializeContext(nullptr, &context); result != TEEC_SUCCESS)
        return std::unexpected(TeeError{0, kind_of(result), result});
    // The initialised structure is copied into its final, heap-fixed home before anyone
    // else has seen it; from here on it never moves.
    auto* state = new State;
    state->context = context;
    return TeeContext(state);
}

TeeContext::TeeContext(const TeeContext& other) : state_(other.state_)
{
    if (state_)
        state_->count.fetch_add(1, std::memory_order_relaxed);
}

TeeContext& TeeContext::operator=(const TeeContext& other)
{
    if (this != &other) {
        TeeContext copy(other);
        *this = std::move(copy);
    }
    return *this;
}

TeeContext::TeeContext(TeeContext&& other) noexcept : state_(std::exchange(other.state_, nullptr))
{
}

TeeContext& TeeContext::operator=(TeeContext&& other) noexcept
{
    if (this != &other) {
        release();
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

TeeContext::~TeeContext()
{
    release();
}

void TeeContext::release()
{
    State* state = std::exchange(state_, nullptr);
    if (!state)
        return;
    // acq_rel: every other holder's use happens before the finalisation. (A release decrement
    // with an acquire fence orders the same, but ThreadSanitizer cannot see a fence.)
    if (state->count.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    TEEC_FinalizeContext(&state->context);
    delete state;
}

uint32_t TeeContext::holder_count() const
{
    return state_ ? state_->count.load(std::memory_order_relaxed) : 0;
}

std::expected<TeeSession, TeeError> TeeContext::open_session(const TEEC_UUID& uuid)
{
    TEEC_Session session;
    std::memset(&session, 0, sizeof session);
    uint32_t origin = 0;
    std::lock_guard lock(state_->mutex);
    TEEC_Result result =
        TEEC_OpenSession(&state_->context, &session, &uuid, TEEC_LOGIN_PUBLIC, nullptr, nullptr, &origin);
    KEYSTOW_TRY(TeeError::from_result(result, origin));
    return TeeSession(*this, session);
}

TeeSession::TeeSession(TeeSession&& other) noexcept
    : context_(std::move(other.context_)), session_(other.session_), open_(std::exchange(other.open_, false))
{
}

TeeSession& TeeSession::operator=(TeeSession&& other) noexcept
{
    if (this != &other) {
        close();
        context_ = std::move(other.context_);
        session_ = other.session_;
        open_ = std::exchange(other.open_, false);
    }
    return *this;
}

TeeSession::~TeeSession()
{
    close();
    // context_ goes after this body: the session's holder is released after the close.
}

void TeeSession::close()
{
    if (std::exchange(open_, false))
        TEEC_CloseSession(&session_);
}

std::expected<void, TeeError> TeeSession::invoke(uint32_t command, TeeOperation& operation)
{
    if (operation.has_oversized_reference())
        return std::unexpected(TeeError{TEEC_ORIGIN_API, TeeErrorKind::ExcessData, TEEC_ERROR_EXCESS_DATA});
    TEEC_Operation raw = operation.to_teec();
    uint32_t origin = 0;
    TEEC_Result result = TEEC_InvokeCommand(&session_, command, &raw, &origin);
    KEYSTOW_TRY(TeeError::from_result(result, origin));
    operation.read_back(raw);
    return {};
}

} // namespace tee

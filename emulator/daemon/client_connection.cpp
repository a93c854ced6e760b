#include "client_connection.h"

#include "invoke_codec.h"
#include "protocol/socket_reader.h"
#include "protocol/wire_messages.h"
#include "ta_host/host_log.h"

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <string>

namespace emu::daemon {
namespace {

using wire::ErrorReason;
using wire::MessageType;

// Each step tells whether the connection goes on.
enum class Next { Continue, Close };

class ClientConnection {
public:
    ClientConnection(int fd, uint64_t id, HostContext& host, const std::function<void()>& release_place)
        : fd_(fd), id_(id), host_(host), release_place_(release_place), reader_(fd)
    {
    }

    void serve()
    {
        if (!handshake())
            return;
        for (;;) {
            if (!await_frame(host_.limits.idle_timeout, "between calls"))
                return;
            auto header = wire::read_header(reader_, host_.max_payload);
            if (!header) {
                if (header.error().code != wire::WireErrc::Closed)
                    refuse(header.error());
                return;
            }
            wire::PayloadReader payload(reader_, header->length);
            Next next = Next::Close;
            if (header->type == MessageType::OpenSession && !session_)
                next = open_session(payload);
            else if (header->type == MessageType::Invoke && session_)
                next = invoke(payload);
            else
                problem("message type " + std::to_string(static_cast<int>(header->type)) + " out of order",
                        ErrorReason::OutOfOrder);
            if (next == Next::Close)
                return;
        }
    }

private:
    // When whatever is being sent now must have been taken by the client.
    wire::Deadline send_deadline() const
    {
        return std::chrono::steady_clock::now() + host_.limits.frame_timeout;
    }

    // Waits up to `timeout` for the next frame to begin, then gives it frame_timeout to arrive
    // whole, however slowly its bytes trickle in. False when the client stayed silent.
    bool await_frame(std::chrono::seconds timeout, const char* when)
    {
        // The deadline of the previous frame may have passed by now, so it is lifted; the timeout
        // alone limits this wait.
        reader_.set_deadline(std::nullopt);
        auto waited = reader_.wait_for_input(timeout);
        if (!waited) {
            refuse(waited.error());
            return false;
        }
        if (!*waited) {
            problem("silent for " + std::to_string(timeout.count()) + " s " + when, std::nullopt);
            return false;
        }
        // An absolute time, shared by the header and the payload reads that follow, until the next
        // await_frame() replaces it.
        reader_.set_deadline(std::chrono::steady_clock::now() + host_.limits.frame_timeout);
        return true;
    }

    void problem(const std::string& text, std::optional<ErrorReason> tell_client)
    {
        log_line("connection " + std::to_string(id_) + peer_text() + ": " + text + "; closing it");
        if (tell_client) {
            auto sent = wire::encode_error(*tell_client).send(fd_, send_deadline());
            (void)sent;
        }
    }

    // Sorts wire errors by whether an answer makes sense: a client that is lost or too slow gets
    // only a log line, while an oversized or malformed message is answered with its reason.
    void refuse(const wire::WireError& error)
    {
        switch (error.code) {
        case wire::WireErrc::Truncated:
        case wire::WireErrc::Io:
        case wire::WireErrc::Closed:
            problem("client went away mid-message (" + error.detail + ")", std::nullopt);
            return;
        case wire::WireErrc::TimedOut:
            problem("a frame did not arrive whole within " +
                        std::to_string(host_.limits.frame_timeout.count()) + " s",
                    std::nullopt);
            return;
        case wire::WireErrc::Oversize:
            problem(error.detail, ErrorReason::Oversize);
            return;
        default:
            problem("malformed message: " + error.detail, ErrorReason::Malformed);
            return;
        }
    }

    // The kernel recorded these credentials when the socket was connected. If it cannot supply
    // them, the empty text leaves the log line readable without a process ID.
    std::string peer_text() const
    {
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
            return {};
        return " (pid " + std::to_string(credentials.pid) + ")";
    }

    // Logs its own failure, so a caller only has to end the connection on false.
    bool send(const wire::FrameBuilder& frame)
    {
        if (auto sent = frame.send(fd_, send_deadline()); !sent) {
            problem("client went away before its answer (" + sent.error().detail + ")", std::nullopt);
            return false;
        }
        return true;
    }

    bool handshake()
    {
        if (!await_frame(host_.limits.frame_timeout, "before its handshake"))
            return false;
        auto header = wire::read_header(reader_, host_.max_payload);
        if (!header) {
            if (header.error().code != wire::WireErrc::Closed)
                refuse(header.error());
            return false;
        }
        if (header->type != MessageType::Hello) {
            problem("expected the handshake first", ErrorReason::OutOfOrder);
            return false;
        }
        wire::PayloadReader payload(reader_, header->length);
        auto purpose = wire::decode_hello(payload);
        if (!purpose) {
            refuse(purpose.error());
            return false;
        }
        uint32_t result = TEEC_SUCCESS;
        bool context = *purpose == wire::HelloPurpose::Context;
        if (context) {
            result = host_.world.initialize_context();
            // A context's connection ends with this answer, and its client may connect again
            // at once for a session: the place it took is free before the answer goes.
            release_place_();
        }
        if (!send(wire::encode_hello_reply(result)))
            return false;
        return result == TEEC_SUCCESS && !context;
    }

    Next reply_open(wire::ResultAndOrigin status)
    {
        return send(wire::encode_open_reply(status)) ? Next::Continue : Next::Close;
    }

    Next open_session(wire::PayloadReader& payload)
    {
        auto request = wire::decode_open_session(payload);
        if (!request) {
            refuse(request.error());
            return Next::Close;
        }
        OpenAnswer opened = host_.world.open_session(request->uuid, request->login);
        if (opened.hang_up)
            return Next::Close;
        session_ = std::move(opened.session);
        return reply_open(opened.status);
    }

    Next answer(const wire::FrameBuilder& frame) { return send(frame) ? Next::Continue : Next::Close; }

    // A request the daemon cannot hold, within its budget or at all, is answered as a TEE
    // short of memory answers; the rest of it is read and dropped, and the connection goes on.
    Next out_of_memory(wire::PayloadReader& payload)
    {
        payload.discard_rest();
        if (auto drained = payload.finish(); !drained) {
            refuse(drained.error());
            return Next::Close;
        }
        log_line("connection " + std::to_string(id_) + peer_text() +
                 ": no room for a request's buffers (in memory, or in the " +
                 std::to_string(host_.budget.limit() >> 20) +
                 " MiB all requests may hold); answered OUT_OF_MEMORY");
        return answer(encode_status_reply({TEEC_ERROR_OUT_OF_MEMORY, TEEC_ORIGIN_TEE}));
    }

    Next invoke(wire::PayloadReader& payload)
    {
        std::unique_ptr<InvokeRequest> request;
        try {
            auto decoded =
                decode_invoke_request(payload, wire::max_memref_total(host_.max_payload), &host_.budget);
            if (!decoded) {
                if (decoded.error().code == wire::WireErrc::NoRoom)
                    return out_of_memory(payload);
                refuse(decoded.error());
                return Next::Close;
            }
            request = std::make_unique<InvokeRequest>(std::move(*decoded));
        } catch (const std::bad_alloc&) {
            return out_of_memory(payload);
        }
        InvokeAnswer reply = session_->invoke(*request);
        switch (reply.delivery) {
        case Delivery::WithParams:
            return answer(encode_invoke_reply(reply.status, *request));
        case Delivery::StatusOnly:
            return answer(encode_status_reply(reply.status));
        case Delivery::HangUp:
            break;
        }
        return Next::Close;
    }

    int fd_;
    uint64_t id_;
    HostContext& host_;
    const std::function<void()>& release_place_;
    wire::SocketReader reader_;
    std::unique_ptr<FrontSession> session_;
};

} // namespace

void serve_connection(int fd, uint64_t connection_id, HostContext& host,
                      const std::function<void()>& release_place)
{
    // An exception that left a worker thread would terminate the whole daemon, so what serving
    // throws is turned into a log line here.
    try {
        ClientConnection(fd, connection_id, host, release_place).serve();
    } catch (const std::exception& error) {
        log_line("connection " + std::to_string(connection_id) + ": " + error.what() + "; closing it");
    } catch (...) {
        log_line("connection " + std::to_string(connection_id) + ": unexpected failure; closing it");
    }
}

} // namespace emu::daemon

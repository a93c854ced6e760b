// Peers that do not play by the rules: clients sending garbage to the daemon, and listeners
// that are not (or not only) our daemon, answering the library.
#include "emulator_fixtures.h"
#include "protocol/socket_reader.h"
#include "protocol/wire_messages.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace {

using namespace emutest;
using namespace emu::wire;

// Puts a misbehaving peer on each side of the socket in turn. Against the real daemon, raw
// connections send hand-built bytes, read until the daemon hangs up and extract the reason from
// its Error frame; an ordinary client then has to be served as usual. Against the library,
// FakeDaemon answers connections from a thread with a script, and the tests check which TEEC error
// the client sees. The last test forks a listener under another user id and uses a pipe to learn
// when it is ready.
base::UniqueFd raw_connect(const std::string& path)
{
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "connect " << path << ": " << std::strerror(errno);
    return fd;
}

void send_bytes(int fd, const std::vector<uint8_t>& bytes)
{
    // MSG_NOSIGNAL turns a daemon that has already hung up into a failed assertion instead of a
    // SIGPIPE that would kill the whole test program.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// What the peer sends until it closes the connection (at most 5 s).
std::vector<uint8_t> read_until_closed(int fd)
{
    std::vector<uint8_t> received;
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 5000) <= 0) {
            ADD_FAILURE() << "the peer did not close the connection";
            return received;
        }
        uint8_t buffer[4096];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero is an orderly close. A negative result counts as closed as well, since a peer that
        // closes with unread bytes pending can show up as a connection reset.
        if (got <= 0)
            return received;
        received.insert(received.end(), buffer, buffer + got);
    }
}

// The reason of the Error frame the daemon sent before it closed (after any other frames).
std::optional<uint32_t> error_reason(const std::vector<uint8_t>& bytes)
{
    MemorySource source(bytes);
    for (;;) {
        auto header = read_header(source, DEFAULT_MAX_PAYLOAD);
        if (!header)
            return std::nullopt;
        // A frame that is not an Error has its whole payload read, so that the next read_header
        // starts on a frame boundary.
        PayloadReader reader(source, header->length);
        if (header->type != MessageType::Error) {
            std::vector<uint8_t> skipped(header->length);
            reader.bytes(skipped);
            continue;
        }
        uint32_t reason = reader.u32();
        return reader.finish() ? std::optional<uint32_t>(reason) : std::nullopt;
    }
}

std::vector<uint8_t> hello_frame()
{
    return encode_hello(HelloPurpose::Session).flatten();
}

TEST(HostileClients, CostOnlyTheirOwnConnection)
{
    testsupport::SecureWorld world;
    ScopedEnv env(world.env());
    std::string socket = world.env()[0].second;

    // A client that stalls halfway through its handshake holds nobody up.
    base::UniqueFd stalled = raw_connect(socket);
    auto half = hello_frame();
    half.resize(5);
    send_bytes(stalled.get(), half);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::optional<ErrorReason> reason;
    };
    std::vector<uint8_t> oversize = hello_frame();
    oversize[8] = oversize[9] = oversize[10] = oversize[11] = 0xFF;
    std::vector<uint8_t> invoke_first = hello_frame();
    FrameBuilder early_invoke(MessageType::Invoke);
    early_invoke.u32(0);
    early_invoke.u32(0);
    auto early = early_invoke.flatten();
    invoke_first.insert(invoke_first.end(), early.begin(), early.end());
    // Hello, OpenSession, then an Invoke whose 1000 input bytes never all arrive.
    std::vector<uint8_t> cut_invoke = hello_frame();
    auto open = encode_open_session({counter_uuid(), 0}).flatten();
    cut_invoke.insert(cut_invoke.end(), open.begin(), open.end());
    const std::vector<uint8_t> cut = cut_invoke_frame();
    cut_invoke.insert(cut_invoke.end(), cut.begin(), cut.end());
    std::vector<uint8_t> garbage(200);
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<uint8_t>(i * 37 + 11);

    const Case cases[] = {
        {"garbage", garbage, ErrorReason::Malformed},
        {"a frame beyond the cap", oversize, ErrorReason::Oversize},
        {"invoke before open", invoke_first, ErrorReason::OutOfOrder},
        {"a frame cut short", cut_invoke, std::nullopt},
    };
    for (const Case& c : cases) {
        base::UniqueFd fd = raw_connect(socket);
        send_bytes(fd.get(), c.bytes);
        if (!c.reason)
            ::shutdown(fd.get(), SHUT_WR); // and vanish mid-frame
        std::vector<uint8_t> received = read_until_closed(fd.get());
        if (c.reason) {
            EXPECT_EQ(error_reason(received), static_cast<uint32_t>(*c.reason)) << c.name;
        }
    }

    ClientContext context;
    ClientSession counter(context, counter_uuid());
    ASSERT_EQ(counter.result, TEEC_SUCCESS);
    uint32_t value = 1, b = 0;
    EXPECT_EQ(increment(counter, value, b), (ResultAndOrigin{TEEC_SUCCESS, TEEC_ORIGIN_TRUSTED_APP}));
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(::kill(world.pid(), 0), 0) << "the daemon is still running";
}

// A listener of our own making, answering each connection with `script`.
class FakeDaemon {
public:
    using Script = std::function<void(int fd, SocketReader& reader)>;
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns.
    FakeDaemon(const std::string& path, Script script) : script_(std::move(script))
    {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_.get(), 8), 0);
        thread_ = std::thread([this] {
            for (;;) {
                // Connections are served one at a time, and each closes when its script returns;
                // others wait in the backlog. Shutting the listener down makes accept4 fail, which
                // is the thread's only way out.
                base::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!client)
                    return;
                SocketReader reader(client.get());
                script_(client.get(), reader);
            }
        });
    }
    ~FakeDaemon()
    {
        ::shutdown(listener_.get(), SHUT_RDWR);
        // Joining before the members go keeps the thread from using a destroyed script or
        // listener. A script still blocked on a client would hold this up.
        thread_.join();
    }

private:
    Script script_;
    base::UniqueFd listener_;
    std::thread thread_;
};

// Answers the handshake and an OpenSession as the daemon would; returns at the first Invoke
// (its payload unread) or when the client goes.
bool serve_until_invoke(int fd, SocketReader& reader)
{
    for (;;) {
        auto header = read_header(reader, DEFAULT_MAX_PAYLOAD);
        if (!header)
            return false;
        std::vector<uint8_t> payload(header->length);
        if (header->type == MessageType::Invoke)
            return reader.read_exact(payload).has_value();
        if (!reader.read_exact(payload))
            return false;
        if (header->type == MessageType::Hello)
            (void)encode_hello_reply(0).send(fd);
        else if (header->type == MessageType::OpenSession)
            (void)encode_open_reply({0, TEEC_ORIGIN_TEE}).send(fd);
    }
}

TEST(HostileDaemons, RepliesThatDoNotFitAreCommunicationErrors)
{
    testsupport::TempDir dir;
    ScopedEnv env({{"KEYSTOW_TEE_SOCKET", dir.file("socket")}});
    std::vector<FrameBuilder> replies;
    // 8 bytes for a buffer of 4.
    FrameBuilder too_many(MessageType::InvokeReply);
    too_many.u32(0);
    too_many.u32(4);
    too_many.u32(REPLY_HAS_PARAMS);
    too_many.u64(8);
    too_many.u64(8);
    for (int i = 0; i < 8; ++i)
        too_many.u8(0xAA);
    replies.push_back(std::move(too_many));
    // An answer of the wrong kind.
    replies.push_back(encode_open_reply({0, 4}));
    size_t next = 0;
    FakeDaemon fake(dir.file("socket"), [&](int fd, SocketReader& reader) {
        if (serve_until_invoke(fd, reader) && next < replies.size())
            (void)replies[next++].send(fd);
        read_until_closed(fd);
    });

    for (size_t i = 0; i < replies.size(); ++i) {
        ClientContext context;
        ASSERT_EQ(context.result, TEEC_SUCCESS);
        ClientSession session(context, counter_uuid());
        ASSERT_EQ(session.result, TEEC_SUCCESS);
        uint8_t buffer[8];
        std::memset(buffer, 0x11, sizeof buffer);
        TEEC_Operation op =
            operation_of(TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE, TEEC_NONE));
        op.params[0].tmpref = {buffer, 4};
        EXPECT_EQ(invoke(session, 0, &op), (ResultAndOrigin{TEEC_ERROR_COMMUNICATION, TEEC_ORIGIN_COMMS}))
            << i;
        EXPECT_EQ(op.params[0].tmpref.size, 4u);
        EXPECT_EQ(buffer[4], 0x11) << "nothing written past the client's buffer";
    }
}

TEST(HostileDaemons, AListenerThatDoesNotSpeakTheProtocolIsNoSecureWorld)
{
    testsupport::TempDir dir;
    ScopedEnv env({{"KEYSTOW_TEE_SOCKET", dir.file("socket")}});
    FakeDaemon fake(dir.file("socket"), [](int fd, SocketReader&) {
        const char answer[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
        ::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
    });
    // A listener that answers with something other than a frame is reported like an absent one,
    // not as a communication error.
    EXPECT_EQ(ClientContext().result, TEEC_ERROR_ITEM_NOT_FOUND);
}

TEST(HostileDaemons, AListenerOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a listener as another user";
    testsupport::TempDir dir;
    std::string path = dir.file("socket");
    testsupport::Pipe ready = testsupport::make_pipe();
    auto listener = testsupport::fork_child([&] {
        // The listening user is recorded at listen(), after the switch.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // The order matters: bind runs while root can still create the socket in the directory,
        // the group changes before the user because giving up root ends the right to change it,
        // and listen comes last.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
            ::listen(fd, 4) != 0)
            return 1;
        char byte = 1;
        (void)!::write(ready.write.get(), &byte, 1);
        ::pause();
        return 0;
    });
    ASSERT_TRUE(listener) << listener.error().text();
    // Drops the parent's copy of the write end. If the child fails before it writes, the read
    // below then returns 0 and fails the assertion instead of blocking for ever.
    ready.write.reset();
    char byte = 0;
    ASSERT_EQ(::read(ready.read.get(), &byte, 1), 1);
    {
        ScopedEnv env({{"KEYSTOW_TEE_SOCKET", path}});
        EXPECT_EQ(ClientContext().result, TEEC_ERROR_ACCESS_DENIED);
    }
}

} // namespace

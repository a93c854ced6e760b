// What the daemon grants a connection: a frame that has begun must arrive whole in time, a
// connection may rest between calls only so long, connections beyond the cap are told the
// secure world is busy, and the requests of all connections share one memory budget.
#include "connection_set.h"
#include "emulator_fixtures.h"
#include "protocol/socket_reader.h"
#include "protocol/wire_messages.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <thread>

namespace {

using namespace emutest;
using namespace emu::wire;
using namespace std::chrono_literals;

// A client written against the wire, so that it can stop wherever a hostile one would.
class RawClient {
public:
    explicit RawClient(const std::string& path)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), reader_(fd_.get())
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "connect " << path << ": " << std::strerror(errno);
    }

    void send(const std::vector<uint8_t>& bytes)
    {
        ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The result of the answer to a Hello, OpenSession or Invoke (its first field).
    std::optional<uint32_t> answer()
    {
        auto header = read_header(reader_, DEFAULT_MAX_PAYLOAD);
        if (!header || header->length < 4)
            return std::nullopt;
        std::vector<uint8_t> payload(header->length);
        if (!reader_.read_exact(payload))
            return std::nullopt;
        return payload[0] | payload[1] << 8 | payload[2] << 16 | uint32_t{payload[3]} << 24;
    }
    // A session of the counter TA.
    void open_counter_session()
    {
        send(encode_hello(HelloPurpose::Session).flatten());
        EXPECT_EQ(answer(), 0u);
        send(encode_open_session({counter_uuid(), TEEC_LOGIN_PUBLIC}).flatten());
        EXPECT_EQ(answer(), 0u);
    }
    // Whether the daemon closes the connection within `bound`, reading what it sends.
    bool closed_within(std::chrono::seconds bound)
    {
        auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            pollfd waiting{fd_.get(), POLLIN, 0};
            if (::poll(&waiting, 1, milliseconds_until(deadline)) != 1)
                return false;
            uint8_t sink[4096];
            if (::recv(fd_.get(), sink, sizeof sink, 0) <= 0)
                return true;
        }
    }
    // Hangs up, and waits until the daemon has closed its end too.
    bool hang_up()
    {
        ::shutdown(fd_.get(), SHUT_WR);
        return closed_within(30s);
    }

private:
    base::UniqueFd fd_;
    SocketReader reader_;
};

std::vector<uint8_t> increment(uint32_t value)
{
    FrameBuilder frame(MessageType::Invoke);
    frame.u32(0);
    frame.u32(PARAM_VALUE_INOUT);
    frame.u32(value);
    frame.u32(0);
    return frame.flatten();
}

emu::daemon::DaemonLimits limits(std::chrono::seconds frame, std::chrono::seconds idle)
{
    emu::daemon::DaemonLimits limits;
    limits.frame_timeout = frame;
    limits.idle_timeout = idle;
    return limits;
}

// Threads of this process, the in-process daemon's among them.
size_t thread_count()
{
    auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST(ConnectionLimits, ThreadsOfEndedConnectionsServeTheNextOnesAndOnlyAFewWait)
{
    InProcessWorld world;
    const size_t before = thread_count();
    auto one_session = [&] {
        RawClient client(world.socket_path());
        client.open_counter_session();
        EXPECT_TRUE(client.hang_up());
    };
    // One after another: the thread that served a connection serves the next.
    for (int i = 0; i < 20; ++i)
        one_session();
    EXPECT_LE(thread_count(), before + 2) << "threads grew with sequential connections";

    // Many at once need as many threads; once they end, only a few stay to wait.
    constexpr size_t AT_ONCE = 3 * emu::daemon::ConnectionSet::SPARE_WORKERS;
    {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (size_t i = 0; i < AT_ONCE; ++i) {
            clients.push_back(std::make_unique<RawClient>(world.socket_path()));
            clients.back()->open_counter_session();
        }
        EXPECT_GE(thread_count(), before + AT_ONCE);
        for (auto& client : clients)
            EXPECT_TRUE(client->hang_up());
    }
    const size_t most_kept = before + emu::daemon::ConnectionSet::SPARE_WORKERS;
    for (int look = 0; look < 500 && thread_count() > most_kept; ++look)
        std::this_thread::sleep_for(10ms);
    EXPECT_LE(thread_count(), most_kept);
    one_session();
}

TEST(ConnectionLimits, AFrameBegunMustArriveInTime)
{
    InProcessWorld world("", limits(1s, 600s));
    auto hello = encode_hello(HelloPurpose::Session).flatten();
    std::vector<uint8_t> half_hello(hello.begin(), hello.begin() + 5);
    const std::vector<uint8_t> cut = cut_invoke_frame();
    const struct {
        const char* name;
        bool open_session;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"a connection that says nothing", false, {}},
        {"half a handshake", false, half_hello},
        {"half a request", true, cut},
    };
    // All at once: each is dropped a second after it stalls, not an idle limit later. Before,
    // none of them ever was.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const auto& c : cases) {
        clients.push_back(std::make_unique<RawClient>(world.socket_path()));
        if (c.open_session)
            clients.back()->open_counter_session();
        if (!c.bytes.empty())
            clients.back()->send(c.bytes);
    }
    for (size_t i = 0; i < clients.size(); ++i)
        EXPECT_TRUE(clients[i]->closed_within(60s)) << cases[i].name;
}

TEST(ConnectionLimits, ASessionRestsBetweenCallsUpToTheIdleLimit)
{
    InProcessWorld world("", limits(1s, 10s));
    RawClient client(world.socket_path());
    client.open_counter_session();
    client.send(increment(1));
    EXPECT_EQ(client.answer(), 0u);
    // Longer than a frame may take, well within the idle limit: still served.
    std::this_thread::sleep_for(3s);
    client.send(increment(2));
    EXPECT_EQ(client.answer(), 0u);
    // Silent beyond the idle limit: dropped.
    EXPECT_TRUE(client.closed_within(60s));
}

TEST(ConnectionLimits, BeyondTheCapTheSecureWorldIsBusy)
{
    emu::daemon::DaemonLimits capped;
    capped.max_connections = 2;
    InProcessWorld world("", capped);
    ClientContext context; // made before the cap is reached
    ASSERT_EQ(context.result, TEEC_SUCCESS);
    std::vector<std::unique_ptr<RawClient>> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(std::make_unique<RawClient>(world.socket_path()));
        holders.back()->open_counter_session();
    }

    EXPECT_EQ(ClientContext().result, TEEC_ERROR_BUSY) << "a secure world that is there, only full";
    {
        ClientSession refused(context, counter_uuid());
        EXPECT_EQ(refused.result, TEEC_ERROR_BUSY);
        EXPECT_EQ(refused.origin, uint32_t{TEEC_ORIGIN_TEE});
    }

    // One holder goes; from the moment the daemon has closed its end there is room, and a
    // context's connection gives its place back before it is answered: with one place left,
    // a new context and then its session both get in.
    ASSERT_TRUE(holders.back()->hang_up());
    holders.pop_back();
    ClientContext fresh;
    ASSERT_EQ(fresh.result, TEEC_SUCCESS);
    ClientSession session(fresh, counter_uuid());
    ASSERT_EQ(session.result, TEEC_SUCCESS);
    uint32_t value = 41, b = 0;
    EXPECT_EQ(increment(session, value, b), (ResultAndOrigin{TEEC_SUCCESS, TEEC_ORIGIN_TRUSTED_APP}));
    EXPECT_EQ(value, 42u);
}

// Waits (at most 30 s) until the budget in use satisfies `done`.
template <typename Done>
bool budget_reaches(const InProcessWorld& world, Done done)
{
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done(world.budget().used())) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(ConnectionLimits, RequestsShareOneMemoryBudget)
{
    emu::daemon::DaemonLimits small;
    small.memory_budget = 1 << 20;
    InProcessWorld world("", small);
    ClientContext context;
    ClientSession echo(context, echo_uuid());
    ASSERT_EQ(echo.result, TEEC_SUCCESS);
    auto echo_of = [&](size_t size) {
        std::vector<uint8_t> in(size, 0x42), out(size, 0);
        TEEC_Operation op = operation_of(
            TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE));
        op.params[0].tmpref = {in.data(), in.size()};
        op.params[1].tmpref = {out.data(), out.size()};
        ResultAndOrigin answer = invoke(echo, CMD_ECHO, &op);
        if (answer.result == TEEC_SUCCESS) {
            EXPECT_EQ(out, in);
        }
        return answer;
    };
    const ResultAndOrigin ok{TEEC_SUCCESS, TEEC_ORIGIN_TRUSTED_APP};
    const ResultAndOrigin no_room{TEEC_ERROR_OUT_OF_MEMORY, TEEC_ORIGIN_TEE};

    // Within the budget, again and again: each request gives its share back when answered.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(echo_of(256 << 10), ok) << i;
    // 600 KiB in and 600 KiB out do not fit in 1 MiB; the session goes on.
    EXPECT_EQ(echo_of(600 << 10), no_room);
    EXPECT_EQ(echo_of(1000), ok);
    // (A request's share goes back once its answer is sent, just after the client has it.)
    EXPECT_TRUE(budget_reaches(world, [](uint64_t used) { return used == 0; }));

    // Another connection holds 700 KiB of a request it never finishes: what is left is too
    // little for 256 KiB each way, until it goes.
    RawClient hoarder(world.socket_path());
    hoarder.open_counter_session();
    FrameBuilder fields(MessageType::Invoke);
    fields.u32(0);
    fields.u32(PARAM_MEMREF_INPUT);
    fields.u64(900 << 10);
    auto bytes = fields.flatten();
    auto header =
        encode_header({1, MessageType::Invoke, static_cast<uint32_t>(fields.payload_size() + (900 << 10))});
    std::copy(header.begin(), header.end(), bytes.begin());
    bytes.resize(bytes.size() + (700 << 10), 0x77);
    hoarder.send(bytes);
    ASSERT_TRUE(budget_reaches(world, [](uint64_t used) { return used >= (700u << 10); }));
    EXPECT_EQ(echo_of(256 << 10), no_room);
    ASSERT_TRUE(hoarder.hang_up());
    ASSERT_TRUE(budget_reaches(world, [](uint64_t used) { return used == 0; }));
    EXPECT_EQ(echo_of(256 << 10), ok);
}

} // namespace

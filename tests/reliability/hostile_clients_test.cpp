// Clients that lean on the real daemon: frames that announce much and send little, requests
// for large answers, and more connections than the daemon can hold. They cost the daemon only
// what they send, and a secure world that is full says it is busy, never that it is missing.
// (Connections that stall or rest too long are in tests/emulator/connection_limits_test.cpp.)
#include "reliability.h"

#include <sealing_ta_protocol.h>
#include <tee_client_api.h>

#include <fmt/format.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

using namespace reliability;
using testsupport::run;
using testsupport::TempDir;

namespace {

// Frames written by hand, as a client that owes the daemon nothing would write them.
constexpr uint32_t FRAME_MAGIC = 0x4545544B;
constexpr uint16_t HELLO = 1, OPEN_SESSION = 3, INVOKE = 5;
constexpr uint32_t MEMREF_INPUT = 5, MEMREF_OUTPUT = 6;
// The most a frame may carry, and of that the most its memory references may.
constexpr uint32_t LARGEST_PAYLOAD = 256u << 20;
constexpr uint64_t LARGEST_MEMREF = LARGEST_PAYLOAD - 4096;

struct Bytes {
    std::vector<uint8_t> data;
    Bytes& le(uint64_t value, int size)
    {
        for (int i = 0; i < size; ++i)
            data.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return *this;
    }
};

std::vector<uint8_t> frame(uint16_t type, const std::vector<uint8_t>& payload, uint32_t declared)
{
    Bytes out;
    out.le(FRAME_MAGIC, 4).le(1, 2).le(type, 2).le(declared, 4);
    out.data.insert(out.data.end(), payload.begin(), payload.end());
    return out.data;
}

std::vector<uint8_t> frame(uint16_t type, const std::vector<uint8_t>& payload)
{
    return frame(type, payload, static_cast<uint32_t>(payload.size()));
}

// Hello for a session, then OpenSession of the sealing TA.
std::vector<uint8_t> session_start()
{
    auto out = frame(HELLO, Bytes{}.le(1, 4).data);
    Bytes open;
    const TEEC_UUID sealing = SEALING_TA_UUID_INIT;
    open.le(sealing.timeLow, 4).le(sealing.timeMid, 2).le(sealing.timeHiAndVersion, 2);
    for (uint8_t b : sealing.clockSeqAndNode)
        open.le(b, 1);
    open.le(TEEC_LOGIN_PUBLIC, 4);
    auto opened = frame(OPEN_SESSION, open.data);
    out.insert(out.end(), opened.begin(), opened.end());
    return out;
}

// The fields of an Invoke with one memory reference in slot 0 (its bytes not included).
std::vector<uint8_t> invoke_fields(uint32_t command, uint32_t type, uint64_t size)
{
    return Bytes{}.le(command, 4).le(type, 4).le(size, 8).data;
}

class Connection {
public:
    explicit Connection(const std::string& socket_path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return connected_; }
    // Hangs up and waits until the daemon has closed its end too (at most 60 s).
    bool hang_up()
    {
        ::shutdown(fd_, SHUT_WR);
        uint8_t sink[4096];
        for (;;) {
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 60000) != 1)
                return false;
            ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
            if (n <= 0)
                return n == 0;
        }
    }
    bool send(const std::vector<uint8_t>& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // One whole frame: its type and payload, or nothing when the peer closed first or said
    // nothing within 60 s.
    std::optional<std::pair<uint16_t, std::vector<uint8_t>>> receive()
    {
        std::array<uint8_t, 12> header{};
        if (!read_exact(header.data(), header.size()))
            return std::nullopt;
        uint32_t length = header[8] | header[9] << 8 | header[10] << 16 | uint32_t{header[11]} << 24;
        std::vector<uint8_t> payload(length);
        if (!read_exact(payload.data(), payload.size()))
            return std::nullopt;
        return std::make_pair(static_cast<uint16_t>(header[6] | header[7] << 8), std::move(payload));
    }

private:
    bool read_exact(uint8_t* out, size_t size)
    {
        for (size_t got = 0; got < size;) {
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 60000) != 1)
                return false;
            ssize_t n = ::recv(fd_, out + got, size - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
};

uint32_t u32_at(const std::vector<uint8_t>& bytes, size_t offset)
{
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           uint32_t{bytes[offset + 3]} << 24;
}

long status_kib(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return 0;
}

// Waits until the daemon has at least `threads` threads and every one of them sleeps (its
// connections blocked on their sockets) over several looks in a row: it has done all it
// will do with what it was sent.
bool wait_until_asleep(pid_t pid, size_t threads)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    int calm = 0;
    for (int look = 0; look < 3000 && calm < 10; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        size_t seen = 0;
        bool asleep = true;
        for (const std::string& task : entries_of(tasks)) {
            std::ifstream stat(tasks + "/" + task + "/stat");
            std::string line;
            std::getline(stat, line);
            size_t close = line.rfind(')');
            if (close == std::string::npos || close + 2 >= line.size())
                continue;
            ++seen;
            asleep = asleep && line[close + 2] == 'S';
        }
        calm = seen >= threads && asleep ? calm + 1 : 0;
    }
    return calm >= 10;
}

TEST(HostileClients, DeclaredSizesCostTheDaemonOnlyWhatArrives)
{
    if (built_with_sanitizer())
        GTEST_SKIP() << "a sanitizer's allocator and shadow memory say nothing of the daemon's own";
    // A budget well beyond these requests: what is measured here is memory, and the next
    // request may come while the thread that answered the one before still holds its charge.
    SecureWorld daemon({.args = {"--memory-budget", "4G"}});
    const long idle = resident_kib(daemon.pid());

    // Four clients each announce the largest input a frame may carry, send 4 KiB of it and
    // then nothing more, holding their connections.
    constexpr int CLIENTS = 4;
    std::vector<std::unique_ptr<Connection>> holding;
    for (int i = 0; i < CLIENTS; ++i) {
        auto c = std::make_unique<Connection>(daemon.socket_path());
        ASSERT_TRUE(c->connected());
        auto bytes = session_start();
        auto invoke = frame(INVOKE, invoke_fields(SEALING_TA_CMD_UNSEAL, MEMREF_INPUT, LARGEST_MEMREF),
                            LARGEST_PAYLOAD);
        invoke.resize(invoke.size() + 4096, 0x5A);
        bytes.insert(bytes.end(), invoke.begin(), invoke.end());
        ASSERT_TRUE(c->send(bytes));
        holding.push_back(std::move(c));
    }
    ASSERT_TRUE(wait_until_asleep(daemon.pid(), 1 + CLIENTS)) << "the daemon did not settle";
    const long held = resident_kib(daemon.pid());

    // Four requests each ask for the largest output, and are answered at once: the sealing
    // TA refuses an info buffer of that size without touching it.
    std::ofstream(fmt::format("/proc/{}/clear_refs", daemon.pid())) << "5"; // resets VmHWM
    for (int i = 0; i < CLIENTS; ++i) {
        Connection c(daemon.socket_path());
        auto bytes = session_start();
        auto invoke = frame(INVOKE, invoke_fields(SEALING_TA_CMD_INFO, MEMREF_OUTPUT, LARGEST_MEMREF));
        bytes.insert(bytes.end(), invoke.begin(), invoke.end());
        ASSERT_TRUE(c.send(bytes));
        for (int expected_frames = 0; expected_frames < 2; ++expected_frames)
            ASSERT_TRUE(c.receive()) << "hello and open answered";
        auto answer = c.receive();
        ASSERT_TRUE(answer) << "the invoke answered";
        EXPECT_EQ(u32_at(answer->second, 0), TEEC_ERROR_BAD_PARAMETERS);
    }
    const long peak = status_kib(daemon.pid(), "VmHWM");

    // Before, each announced input was allocated and zeroed whole (1 GiB for the four), and
    // each output likewise for every request.
    EXPECT_LT(held - idle, 32 * 1024) << "KiB held for " << CLIENTS << " clients that sent 4 KiB each";
    EXPECT_LT(peak - idle, 32 * 1024) << "KiB at the peak of answering requests for large outputs";
    figure("hostile clients: daemon VmRSS idle KiB", idle);
    figure("hostile clients: daemon VmRSS with 4 clients announcing 256 MiB inputs KiB", held);
    figure("hostile clients: daemon VmHWM answering 4 requests for 256 MiB outputs KiB", peak);
}

// Ten clients each hold an Invoke of four inputs just past a huge page, sent but for the last
// byte: what the daemon holds for them stays within its budget. Before, each input was charged
// its bytes but sat on two whole huge pages: under a budget of 64 MiB the daemon held
// 123,116 KiB resident (idle: 7,336 KiB).
TEST(HostileClients, TheMemoryBudgetBoundsWhatTheDaemonHolds)
{
    if (built_with_sanitizer())
        GTEST_SKIP() << "a sanitizer's allocator and shadow memory say nothing of the daemon's own";
    constexpr long BUDGET_KIB = 64 * 1024;
    SecureWorld daemon({.args = {"--memory-budget", "64M"}});
    const long idle = resident_kib(daemon.pid());

    constexpr int CLIENTS = 10;
    constexpr uint64_t INPUT = (2u << 20) + 4096;
    Bytes fields;
    fields.le(SEALING_TA_CMD_UNSEAL, 4).le(MEMREF_INPUT * 0x1111, 4);
    for (int slot = 0; slot < 4; ++slot) {
        fields.le(INPUT, 8);
        fields.data.resize(fields.data.size() + INPUT, 0x5A);
    }
    auto invoke = frame(INVOKE, fields.data);
    invoke.pop_back();
    std::vector<std::unique_ptr<Connection>> holding;
    for (int i = 0; i < CLIENTS; ++i) {
        auto c = std::make_unique<Connection>(daemon.socket_path());
        ASSERT_TRUE(c->connected());
        auto bytes = session_start();
        bytes.insert(bytes.end(), invoke.begin(), invoke.end());
        // A client the budget has no room for is answered at once and its bytes skipped.
        ASSERT_TRUE(c->send(bytes));
        holding.push_back(std::move(c));
    }
    ASSERT_TRUE(wait_until_asleep(daemon.pid(), 1 + CLIENTS)) << "the daemon did not settle";
    const long held = resident_kib(daemon.pid());
    const long peak = status_kib(daemon.pid(), "VmHWM");
    // Room for the threads' stacks and the heap's bookkeeping beside the budget.
    EXPECT_LT(held - idle, BUDGET_KIB + 8 * 1024) << "KiB held beyond idle";
    EXPECT_LT(peak - idle, BUDGET_KIB + 8 * 1024) << "KiB at the peak beyond idle";
    figure("budget of 64 MiB, 10 clients holding four 2 MiB + 4 KiB inputs: daemon VmRSS idle KiB", idle);
    figure("budget of 64 MiB, 10 clients holding four 2 MiB + 4 KiB inputs: daemon VmRSS held KiB", held);
    figure("budget of 64 MiB, 10 clients holding four 2 MiB + 4 KiB inputs: daemon VmHWM KiB", peak);
}

// Connects and completes a session's handshake, then stays silent: true when the daemon
// accepted it, false when it answered that it is busy.
std::optional<bool> hold_connection(std::vector<std::unique_ptr<Connection>>& held, const std::string& socket)
{
    auto c = std::make_unique<Connection>(socket);
    if (!c->connected())
        return std::nullopt;
    // A refusal comes without the Hello being read, so the Hello may find the connection
    // closed already; the answer is there all the same.
    (void)c->send(frame(HELLO, Bytes{}.le(1, 4).data));
    auto reply = c->receive();
    if (!reply || reply->second.size() < 4)
        return std::nullopt;
    uint32_t result = u32_at(reply->second, 0);
    if (result == 0)
        held.push_back(std::move(c));
    else if (result != TEEC_ERROR_BUSY)
        return std::nullopt;
    return result == 0;
}

TEST(HostileClients, AFullSecureWorldIsBusyNotMissing)
{
    const std::string busy =
        "The system is busy working on something else. (error code 0xffff000d, origin 0x0)\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<testsupport::Limit> limits;
        bool room_again; // a place freed is served at once
    } cases[] = {
        {"the connection cap", {"--max-connections", "6"}, {}, true},
        // Before, the daemon stopped accepting at its descriptor limit; a client then waited
        // for a handshake that never came and reported that there was no secure world. Now
        // the cap is fitted to the limit...
        {"the descriptor limit", {}, {{RLIMIT_NOFILE, 48}}, true},
        // ...and when a cap given by hand does not fit, a client the daemon has no descriptor
        // for is still told that it is busy. (A freed descriptor is closed only when the
        // daemon next accepts, so the very next client may find the table still full.)
        {"a full descriptor table", {"--max-connections", "1000"}, {{RLIMIT_NOFILE, 48}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SecureWorld daemon({.args = c.args, .limits = c.limits});
        std::vector<std::unique_ptr<Connection>> held;
        std::optional<bool> accepted;
        while (held.size() < 200 && (accepted = hold_connection(held, daemon.socket_path())) && *accepted) {
        }
        ASSERT_TRUE(accepted.has_value()) << "a connection neither served nor refused as busy";
        ASSERT_FALSE(*accepted) << "no refusal after " << held.size() << " connections";
        figure(fmt::format("full secure world, {}: connections held", c.name),
               static_cast<long>(held.size()));

        RunResult info = run(KEYSTOW_BIN, {.args = {"info"}, .env = daemon.env()});
        EXPECT_EQ(info.exit_code, 1);
        EXPECT_EQ(info.out, "");
        EXPECT_EQ(info.err, "ERROR: " + busy);
        RunResult bump = run(BUMPCHECK_BIN, {.env = daemon.env()});
        EXPECT_EQ(bump.exit_code, 1);
        EXPECT_EQ(bump.err, "Error: " + busy);

        if (!c.room_again)
            continue;
        // Room again as soon as the daemon has let one holder go.
        ASSERT_TRUE(held.back()->hang_up());
        RunResult again = run(KEYSTOW_BIN, {.args = {"info"}, .env = daemon.env()});
        EXPECT_EQ(again.exit_code, 0) << again.err;
    }
}

} // namespace

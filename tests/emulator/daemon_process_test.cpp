// keystow-teed as a process: start-up, its directories and key, detaching, refusals.
#include "emulator_fixtures.h"

#include <counter_ta_protocol.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace {

using namespace emutest;
using testsupport::run;
using testsupport::RunOptions;

// The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky. A path
// that cannot be examined gives 0xFFFFFFFF, which no masked mode can equal, so a missing file
// fails a comparison instead of passing for mode 0.
unsigned mode_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFFu;
}

// A socket file nobody listens on, as a crashed daemon leaves it.
void make_stale_socket(const std::string& path)
{
    // Closing a bound socket does not unlink its path, so the file stays behind when this
    // descriptor goes out of scope.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and one byte is held back, so the path stays terminated. A path
    // longer than sun_path would be cut short without an error, so temporary directories must stay
    // short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

// Stops a daemon that is not our child, and waits for it to be gone.
bool terminate_and_wait(pid_t pid)
{
    // waitpid works only for children, so a pidfd stands in for it. It is opened before the signal
    // is sent, because a daemon that exits at once may already be reaped and could then no longer
    // be opened.
    base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd || ::kill(pid, SIGTERM) != 0)
        return false;
    pollfd waiting{pidfd.get(), POLLIN, 0};
    // A pidfd becomes readable when its process ends. A timeout after 10 seconds gives 0 and an
    // error gives -1, and both count as not gone.
    return ::poll(&waiting, 1, 10000) == 1;
}

TEST(DaemonProcess, BackgroundStartReplacesAStaleSocketAndPreparesItsDirectories)
{
    testsupport::TempDir dir;
    std::string socket_dir = dir.file("run");
    std::string state_dir = dir.file("state");
    // The socket directory starts out wider than 0700 so that the daemon has something to tighten,
    // while the state directory is left for the daemon to create.
    ASSERT_EQ(::mkdir(socket_dir.c_str(), 0755), 0);
    make_stale_socket(socket_dir + "/socket");

    RunOptions options;
    options.args = {"--background", "--socket",  socket_dir + "/socket", "--state-dir",
                    state_dir,      "--pidfile", dir.file("pid")};
    auto result = run(testsupport::teed_path(), options);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("replacing stale socket"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("restricted it to mode 0700"), std::string::npos) << result.err;
    EXPECT_EQ(mode_of(socket_dir), 0700u);
    EXPECT_EQ(mode_of(state_dir), 0700u);
    EXPECT_EQ(mode_of(state_dir + "/hardware_unique_key"), 0600u);
    EXPECT_EQ(testsupport::read_file(state_dir + "/hardware_unique_key").size(), 32u);

    // The process that was run has already exited, and the daemon is a different one, so the
    // pidfile is the only way the test learns whom to signal.
    pid_t pid = std::stoi(testsupport::read_file(dir.file("pid")));
    {
        // Listening as soon as the starter returned.
        ScopedEnv env({{"KEYSTOW_TEE_SOCKET", socket_dir + "/socket"}});
        // There is a single attempt and no retry, so this fails if the starter returns before the
        // socket accepts connections. The temporary context is finalized at the end of the
        // statement.
        EXPECT_EQ(ClientContext().result, TEEC_SUCCESS);
    }
    // The checks below look for files the daemon removes while shutting down, so they mean
    // something only once the process has gone.
    ASSERT_TRUE(terminate_and_wait(pid));
    EXPECT_FALSE(std::filesystem::exists(socket_dir + "/socket")) << "removed on SIGTERM";
    EXPECT_FALSE(std::filesystem::exists(dir.file("pid")));
}

// What is written into the pipe `fd` until every writer has closed it; nullopt when a writer
// still holds it after `patience`.
std::optional<std::string> read_until_writers_close(int fd, std::chrono::seconds patience)
{
    // The deadline is fixed once, so a writer that keeps sending small pieces cannot stretch the
    // wait beyond `patience`.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::string text;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        // The remaining time is tested first because poll takes a negative timeout to mean waiting
        // without end. A failing poll is reported like a timeout.
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char buffer[4096];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        // Zero bytes means the last writer has closed. Any read error other than an interruption
        // also ends the text, so a socket reset by its peer counts as closed. An interrupted read
        // goes round again under the same deadline.
        if (got == 0 || (got < 0 && errno != EINTR))
            return text;
        if (got > 0)
            text.append(buffer, static_cast<size_t>(got));
    }
}

// Makes the daemon on `socket` log a line ("...; closing it"): a peer that speaks no protocol,
// which the daemon closes.
void make_the_daemon_log(const std::string& socket)
{
    base::UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    // A failed ASSERT leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(::connect(peer.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string garbage(12, '\xff');
    // Without MSG_NOSIGNAL, a daemon that had already closed the connection would end the whole
    // test process with SIGPIPE instead of failing this check.
    ASSERT_EQ(::send(peer.get(), garbage.data(), garbage.size(), MSG_NOSIGNAL), 12);
    // End of file on a socket means the peer closed it, so the pipe helper serves here too.
    // Callers look for the log line as soon as this returns, and so rely on it being written
    // before the close.
    EXPECT_TRUE(read_until_writers_close(peer.get(), std::chrono::seconds(10))) << "not closed";
}

// Stops the daemon whose pidfile it is given when it goes, however the test ended.
struct StoppedAtTheEnd {
    // Declare this after the TempDir that holds the pidfile: locals are destroyed in reverse
    // order, so the daemon is then stopped while the file can still be read.
    std::string pidfile;
    ~StoppedAtTheEnd()
    {
        // No pidfile is taken to mean that no daemon is left to stop, as after a failed start. The
        // check below is an EXPECT because gtest's ASSERT macros cannot be used in a destructor.
        if (std::filesystem::exists(pidfile)) {
            EXPECT_TRUE(terminate_and_wait(std::stoi(testsupport::read_file(pidfile))));
        }
    }
};

// `keystow-teed --background 2>&1 | tee log` ends once the daemon listens: the daemon lets go
// of its starter's standard output and error, and of any other descriptor the starter had,
// after the start-up lines, which say where its log now is; what it logs later goes there.
TEST(DaemonProcess, InTheBackgroundItLetsGoOfItsStartersPipes)
{
    testsupport::TempDir dir;
    const std::string socket = dir.file("run/socket");
    const std::string state = dir.file("state");
    testsupport::Pipe output = testsupport::make_pipe();
    testsupport::Pipe other = testsupport::make_pipe();
    testsupport::SpawnOptions options;
    options.args = {"--background", "--socket", socket, "--state-dir", state, "--pidfile", dir.file("pid")};
    // Standard output and error share one pipe, so a daemon that keeps either of them open holds
    // back its end of file. The second pipe does the same for a descriptor that is not a standard
    // stream.
    options.stdio = {testsupport::DEV_NULL, output.write.get(), output.write.get()};
    options.pass_fds = {other.write.get()};
    auto starter = testsupport::spawn(testsupport::teed_path(), options);
    ASSERT_TRUE(starter) << starter.error().text();
    // The test's own write ends must go before reading. A pipe reports end of file only when no
    // process holds a writer, so keeping one here would look exactly like a daemon that never let
    // go.
    output.write.reset();
    other.write.reset();
    const int status = starter->wait();
    // Created before the status is checked, so a daemon that did start is stopped even when an
    // assertion below ends the test.
    StoppedAtTheEnd daemon{dir.file("pid")};
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The text read here is complete once the pipe closes, so it holds the start-up lines and
    // nothing the daemon logs afterwards.
    const auto said = read_until_writers_close(output.read.get(), std::chrono::seconds(30));
    ASSERT_TRUE(said) << "the daemon still holds its starter's standard output or error";
    EXPECT_TRUE(read_until_writers_close(other.read.get(), std::chrono::seconds(5)))
        << "the daemon still holds a descriptor its starter passed on";
    const std::string log = state + "/keystow-teed.log";
    EXPECT_NE(said->find("listening on " + socket + ", state in " + state + ", log in " + log),
              std::string::npos)
        << *said;

    ASSERT_NO_FATAL_FAILURE(make_the_daemon_log(socket));
    EXPECT_EQ(mode_of(log), 0600u);
    const std::string logged = testsupport::read_file(log);
    EXPECT_NE(logged.find("closing it"), std::string::npos) << logged;
    EXPECT_EQ(said->find("closing it"), std::string::npos);
}

// Started by a service manager that made its standard error the journal (JOURNAL_STREAM names
// that stream's device and inode), the daemon keeps logging there and makes no log file.
TEST(DaemonProcess, InTheBackgroundUnderAServiceManagerItKeepsTheJournal)
{
    testsupport::TempDir dir;
    const std::string socket = dir.file("run/socket");
    const std::string state = dir.file("state");
    testsupport::Pipe journal = testsupport::make_pipe();
    struct stat stream {};
    ASSERT_EQ(::fstat(journal.write.get(), &stream), 0);
    testsupport::SpawnOptions options;
    options.args = {"--background", "--socket", socket, "--state-dir", state, "--pidfile", dir.file("pid")};
    // The variable is written as device, colon, inode, both in decimal: device 14 and inode 5321
    // give "14:5321". The numbers come from the very pipe passed as standard error, so the daemon
    // can recognise its own stream by them.
    options.environment = testsupport::minimal_environment(
        {{"JOURNAL_STREAM", std::to_string(stream.st_dev) + ":" + std::to_string(stream.st_ino)}});
    options.stdio = {testsupport::DEV_NULL, testsupport::DEV_NULL, journal.write.get()};
    auto starter = testsupport::spawn(testsupport::teed_path(), options);
    ASSERT_TRUE(starter) << starter.error().text();
    journal.write.reset();
    const int status = starter->wait();
    StoppedAtTheEnd daemon{dir.file("pid")};
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    ASSERT_NO_FATAL_FAILURE(make_the_daemon_log(socket));
    // The daemon still holds the journal: read what it has written so far, without waiting.
    ::fcntl(journal.read.get(), F_SETFL, O_NONBLOCK);
    std::string logged;
    char buffer[4096];
    // The daemon keeps the write end open, so end of file never comes while it runs. With the
    // descriptor non-blocking, read returns -1 once the pipe is empty, and that ends the loop.
    for (ssize_t got; (got = ::read(journal.read.get(), buffer, sizeof buffer)) > 0;)
        logged.append(buffer, static_cast<size_t>(got));
    EXPECT_NE(logged.find("listening on " + socket), std::string::npos) << logged;
    EXPECT_NE(logged.find("closing it"), std::string::npos) << logged;
    EXPECT_FALSE(std::filesystem::exists(state + "/keystow-teed.log"));
}

TEST(DaemonProcess, KeepsItsHardwareKeyAcrossRestarts)
{
    testsupport::SecureWorld world;
    std::string key_file = world.state_dir() + "/hardware_unique_key";
    std::string key = testsupport::read_file(key_file);
    ASSERT_EQ(key.size(), 32u);
    world.restart();
    // Equal contents show that the second start took up the existing file rather than making a new
    // key. The size check above keeps two empty reads from passing as equal.
    EXPECT_EQ(testsupport::read_file(key_file), key);
    ScopedEnv env(world.env());
    EXPECT_EQ(ClientContext().result, TEEC_SUCCESS);
}

// Each case runs the daemon in a fresh directory and compares its exit code, part of its standard
// error and, where given, what it left on disk. The table expects 3 when another daemon holds the
// socket, 2 for a mistake in the arguments or the plan, and 1 for a directory or key file the
// daemon will not use.
TEST(DaemonProcess, RefusesToStartWhenItCannotRunSafely)
{
    // One daemon lives through all the cases, so the last lines can show that neither attempt on
    // its socket disturbed it.
    testsupport::SecureWorld live;
    const std::string live_socket = live.socket_path();

    struct Case {
        const char* name;
        std::function<void(const testsupport::TempDir&)> setup;
        std::vector<std::string> args; // "@" stands for the case's temporary directory
        int exit_code;
        const char* message;
        std::function<void(const testsupport::TempDir&)> check;
    };
    const Case cases[] = {
        {"a live daemon on the socket",
         nullptr,
         {"--socket", live_socket, "--state-dir", "@/state"},
         3,
         "already listening",
         nullptr},
        {"a live daemon, detached start",
         nullptr,
         {"--background", "--socket", live_socket, "--state-dir", "@/state"},
         3,
         "already listening",
         nullptr},
        {"a malformed plan",
         [](const testsupport::TempDir& d) { testsupport::write_file(d.file("plan"), "# ok\ninit fail\n"); },
         {"--plan", "@/plan", "--socket", "@/s/socket", "--state-dir", "@/state"},
         2,
         "line 2: ",
         nullptr},
        {"a shared directory for the socket",
         [](const testsupport::TempDir& d) {
             ::mkdir(d.file("shared").c_str(), 0777);
             ::chmod(d.file("shared").c_str(), 0777);
             // The chmod above is needed because the umask trims the mode given to mkdir, for
             // example from 0777 to 0755. The extra file shows that the directory has other users,
             // and the check then expects its mode to be unchanged, neither tightened nor taken
             // over.
             testsupport::write_file(d.file("shared/other"), "not ours");
         },
         {"--socket", "@/shared/socket", "--state-dir", "@/state"},
         1,
         "directory of its own",
         [](const testsupport::TempDir& d) { EXPECT_EQ(mode_of(d.file("shared")), 0777u); }},
        {"a hardware key of the wrong size",
         [](const testsupport::TempDir& d) {
             ::mkdir(d.file("state").c_str(), 0700);
             // One byte short of the 32 that a key file has. The check below wants the file kept
             // byte for byte and no socket left behind.
             testsupport::write_file(d.file("state/hardware_unique_key"), std::string(31, 'k'));
         },
         {"--socket", "@/s/socket", "--state-dir", "@/state"},
         1,
         "not replacing it",
         [](const testsupport::TempDir& d) {
             EXPECT_EQ(testsupport::read_file(d.file("state/hardware_unique_key")), std::string(31, 'k'));
             EXPECT_FALSE(std::filesystem::exists(d.file("s/socket")));
         }},
        {"an unknown option", nullptr, {"--sockett", "x"}, 2, "unknown argument", nullptr},
        {"a memory budget without its unit",
         nullptr,
         {"--memory-budget", "512"},
         2,
         "--memory-budget needs a whole number of at least 1048576",
         nullptr},
        {"no time at all between calls",
         nullptr,
         {"--idle-timeout", "0"},
         2,
         "--idle-timeout needs",
         nullptr},
        {"a ready descriptor that is not open",
         nullptr,
         {"--ready-fd", "999", "--socket", "@/s/socket", "--state-dir", "@/state"},
         2,
         "not an open descriptor",
         nullptr},
    };
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        // Many cases have no setup or check, and calling an empty std::function would throw, so
        // both are tested before use.
        if (c.setup)
            c.setup(dir);
        RunOptions options;
        for (std::string arg : c.args) {
            // Only a leading "@" is replaced: with the directory /tmp/x, "@/state" becomes
            // /tmp/x/state. The loop works on a copy, which leaves the table as written.
            if (arg.starts_with("@"))
                arg = dir.path() + arg.substr(1);
            options.args.push_back(arg);
        }
        // A daemon that wrongly accepted its arguments would stay in the foreground and serve, so
        // the run needs a limit of its own.
        options.timeout_seconds = 20;
        auto result = run(testsupport::teed_path(), options);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.name << ": " << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << ": " << result.err;
        if (c.check)
            c.check(dir);
    }
    // The live daemon was left alone.
    ScopedEnv env(live.env());
    EXPECT_EQ(ClientContext().result, TEEC_SUCCESS);
}

TEST(DaemonProcess, ARequestItCannotHoldIsOutOfMemoryAndTheSessionGoesOn)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
    // The daemon under an address-space limit, below what two large output buffers need.
    testsupport::TempDir dir;
    const std::string socket = dir.file("s/socket");
    // The limit is 200 MiB of address space. Each output buffer below is 120 MiB, so one alone is
    // under the limit but the two together, 240 MiB, cannot fit.
    auto daemon = testsupport::start_daemon(
        {.socket = socket, .state_dir = dir.file("state"), .limits = {{RLIMIT_AS, 200ul << 20}}});
    ASSERT_TRUE(daemon) << daemon.error();

    {
        ScopedEnv env({{"KEYSTOW_TEE_SOCKET", socket}});
        ClientContext context;
        ClientSession counter(context, counter_uuid());
        ASSERT_EQ(counter.result, TEEC_SUCCESS);
        size_t half = size_t{120} << 20;
        // This process only reserves addresses. With MAP_NORESERVE and no write to the region, the
        // 240 MiB cost it almost no real memory.
        void* region = ::mmap(nullptr, 2 * half, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(region, MAP_FAILED);
        TEEC_Operation op = operation_of(
            TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_OUTPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE));
        op.params[0].tmpref = {region, half};
        op.params[1].tmpref = {static_cast<char*>(region) + half, half};
        // These parameter types do not suit INC_VALUE, yet the answer is about memory and comes
        // from the TEE, not from the TA. The request was therefore refused before the TA saw it.
        EXPECT_EQ(invoke(counter, COUNTER_TA_CMD_INC_VALUE, &op),
                  (ResultAndOrigin{TEEC_ERROR_OUT_OF_MEMORY, TEEC_ORIGIN_TEE}));
        ::munmap(region, 2 * half);

        TEEC_Operation inc =
            operation_of(TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE));
        inc.params[0].value = {1, 0};
        // The same session is used again, which shows that the refusal cost neither the connection
        // nor the TA's state: 1 goes in and 2 comes back.
        EXPECT_EQ(invoke(counter, COUNTER_TA_CMD_INC_VALUE, &inc),
                  (ResultAndOrigin{TEEC_SUCCESS, TEEC_ORIGIN_TRUSTED_APP}));
        EXPECT_EQ(inc.params[0].value.a, 2u);
    }
    daemon->signal(SIGTERM);
    const int status = daemon->wait();
    // A daemon brought down by a failed allocation would have ended by a signal or with another
    // code, and this check would catch it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(DaemonProcess, HelpDescribesTheOptions)
{
    // Help is a success and goes to standard output, while the refusals above are looked for on
    // standard error.
    auto result = run(testsupport::teed_path(), RunOptions{.args = {"--help"}});
    EXPECT_EQ(result.exit_code, 0);
    for (const char* option : {"--socket", "--state-dir", "--plan", "--background", "--pidfile", "--ready-fd",
                               "--max-connections", "--memory-budget", "--frame-timeout", "--idle-timeout"})
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
}

} // namespace

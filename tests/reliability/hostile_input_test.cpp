// Hostile input through the real binaries, beyond what the black-box and emulator tests
// already cover (arguments that are not UTF-8, a directory, garbage frames to the daemon, a
// foreign listener are there): special and unreadable files, symlinks, inputs longer than the
// sealing TA takes (endless ones included), memory exhaustion, missing standard descriptors,
// broken output, stack exhaustion, a secure world run by another user, and a state directory
// others can reach.
#include "reliability.h"

#include <protocol/wire_protocol.h>
#include <sealing_ta_protocol.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>

using namespace reliability;
using testsupport::read_file;
using testsupport::run;
using testsupport::RunOptions;
using testsupport::StdoutMode;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

unsigned mode_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFFu;
}

TEST(HostileInput, FilesThatAreNotPlainReadableFiles)
{
    SecureWorld world;
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
    const struct {
        const char* name;
        std::string path;
        std::string err; // empty: any single ERROR line
    } cases[] = {
        {"a FIFO nobody writes to", dir.file("fifo"), ""},
        {"a dangling symlink", dir.file("dangling"), "No such file or directory (os error 2)"},
        // Readable by mode, yet every read fails: root cannot read its own address 0.
        {"a file whose reads fail", "/proc/self/mem", "Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        for (std::string word : {"seal", "unseal"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + word);
            world.clear_trace();
            RunResult r = keystow(world, {word, c.path}, {.timeout_seconds = 10});
            EXPECT_FALSE(r.timed_out) << "hung";
            EXPECT_EQ(r.signal, 0);
            if (r.exit_code == 0) {
                // Only a FIFO may read as empty; the run must then be a normal one.
                EXPECT_TRUE(c.err.empty()) << r.out;
                continue;
            }
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, "");
            if (c.err.empty())
                EXPECT_EQ(r.err.rfind("ERROR: 读 " + c.path + ": ", 0), 0u) << r.err;
            else
                EXPECT_EQ(r.err, "ERROR: 读 " + c.path + ": " + c.err + "\n");
            EXPECT_TRUE(world.trace().empty()) << "the TEE was reached";
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere"))) << "the symlink's target was created";
}

TEST(HostileInput, ASymlinkInPlaceOfTheBlobIsReplacedNotFollowed)
{
    SecureWorld world;
    TempDir dir;
    ASSERT_EQ(keystow(world, {"provision"}).exit_code, 0);
    write_file(dir.file("secret"), "secret");
    write_file(dir.file("victim"), "untouched");
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("secret.blob").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("absent").c_str(), dir.file("other.blob").c_str()), 0);
    write_file(dir.file("other"), "other");
    for (const char* name : {"secret", "other"}) {
        RunResult r = keystow(world, {"seal", dir.file(name)});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(::lstat(dir.file(std::string(name) + ".blob").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name << ".blob is still a symlink";
    }
    EXPECT_EQ(read_file(dir.file("victim")), "untouched");
    EXPECT_FALSE(std::filesystem::exists(dir.file("absent")));
    EXPECT_EQ(keystow(world, {"unseal", dir.file("secret.blob")}).out, "secret");
}

// A sparse file of `size` bytes: costs no disk.
void make_sparse_file(const std::string& path, off_t size)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, size), 0) << path;
    ::close(fd);
}

// The longest plaintext and blob one invocation of the sealing TA carries: the emulated secure
// world's cap on the memory references of an invocation, which seal and unseal fill with the
// plaintext and the blob (52 bytes longer) together.
uint64_t largest_plaintext()
{
    return (emu::wire::max_memref_total(emu::wire::DEFAULT_MAX_PAYLOAD) - SEALING_TA_BLOB_OVERHEAD) / 2;
}
uint64_t largest_blob()
{
    return largest_plaintext() + SEALING_TA_BLOB_OVERHEAD;
}

TEST(HostileInput, AHugeFileUnderAMemoryLimitIsTheOutOfMemoryStop)
{
    if (built_with_sanitizer())
        GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
    SecureWorld world;
    TempDir dir;
    // Within what the sealing TA takes (longer is refused unread), beyond the limit below.
    const std::string big = dir.file("big");
    make_sparse_file(big, 100 << 20);
    for (std::string word : {"seal", "unseal"}) {
        RunResult r = keystow(world, {word, big}, {.address_space_limit = 64ul << 20});
        EXPECT_EQ(r.signal, SIGABRT) << word << ": " << r.err;
        EXPECT_NE(r.err.find("memory allocation of 104857600 bytes failed\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(world.trace().empty());
    EXPECT_FALSE(std::filesystem::exists(big + ".blob"));
}

TEST(HostileInput, InputsLongerThanTheSealingTaTakesAreRefusedInBoundedMemory)
{
    if (built_with_sanitizer())
        GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
    SecureWorld world;
    TempDir dir;
    ASSERT_EQ(keystow(world, {"provision"}).exit_code, 0);
    world.clear_trace();
    make_sparse_file(dir.file("plaintext"), static_cast<off_t>(largest_plaintext() + 1));
    make_sparse_file(dir.file("blob"), static_cast<off_t>(largest_blob() + 1));
    make_sparse_file(dir.file("huge"), off_t{1} << 40);
    const struct {
        const char* word;
        std::string path;
    } cases[] = {
        {"seal", "/dev/urandom"}, // endless: refused after the largest plaintext and one byte
        {"unseal", "/dev/zero"},
        // One byte too many: refused by its size, unread.
        {"seal", dir.file("plaintext")},
        {"unseal", dir.file("blob")},
        {"seal", dir.file("huge")},
        {"unseal", dir.file("huge")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " " + c.path);
        // Room for the largest input and no more: an input read to its end would not fit.
        RunResult r = keystow(world, {c.word, c.path}, {.address_space_limit = 256ul << 20});
        EXPECT_EQ(r.signal, 0) << r.err;
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ERROR: 读 " + c.path + ": File too large (os error 27)\n");
        EXPECT_FALSE(std::filesystem::exists(c.path + ".blob"));
    }
    EXPECT_TRUE(world.trace().empty()) << "the TEE was reached";
}

TEST(HostileInput, TheLongestPlaintextSealsAndItsBlobUnseals)
{
    SecureWorld world;
    TempDir dir;
    ASSERT_EQ(keystow(world, {"provision"}).exit_code, 0);
    const std::string input = dir.file("longest");
    make_sparse_file(input, static_cast<off_t>(largest_plaintext()));
    // Time for 128 MiB each way under an emulator too.
    RunResult sealed = keystow(world, {"seal", input}, {.timeout_seconds = 300});
    ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
    EXPECT_EQ(sealed.out.rfind(fmt::format("seal: {} B -> {}.blob ({} B), counter=", largest_plaintext(),
                                           input, largest_blob()),
                               0),
              0u)
        << sealed.out;
    RunResult unsealed = keystow(world, {"unseal", input + ".blob"}, {.timeout_seconds = 300});
    ASSERT_EQ(unsealed.exit_code, 0) << unsealed.err;
    EXPECT_EQ(unsealed.out.size(), largest_plaintext());
    EXPECT_EQ(unsealed.out.find_first_not_of('\0'), std::string::npos);
}

TEST(HostileInput, MissingStandardDescriptorsAndBrokenOutput)
{
    SecureWorld world;
    TempDir dir;
    ASSERT_EQ(keystow(world, {"provision"}).exit_code, 0);
    write_file(dir.file("s"), "some secret");
    ASSERT_EQ(keystow(world, {"seal", dir.file("s")}).exit_code, 0);
    const std::string blob = dir.file("s.blob");
    const std::string epipe = "Broken pipe (os error 32)";
    const std::string enospc = "No space left on device (os error 28)";
    const struct {
        const char* name;
        std::vector<std::string> args;
        RunOptions options;
        int exit_code;
        std::string err_fragment; // empty: nothing on stderr
    } cases[] = {
        {"0, 1 and 2 closed, success",
         {"info"},
         {.stdout_mode = StdoutMode::Closed, .close_stdin = true, .close_stderr = true},
         0,
         ""},
        {"0, 1 and 2 closed, failure",
         {"no-such-word"},
         {.stdout_mode = StdoutMode::Closed, .close_stdin = true, .close_stderr = true},
         1,
         ""},
        {"0 and 1 closed, unseal",
         {"unseal", blob},
         {.stdout_mode = StdoutMode::Closed, .close_stdin = true},
         0,
         ""},
        {"info into a closed pipe",
         {"info"},
         {.stdout_mode = StdoutMode::ClosedPipe},
         101,
         "failed printing to stdout: " + epipe},
        {"info into /dev/full",
         {"info"},
         {.stdout_mode = StdoutMode::DevFull},
         101,
         "failed printing to stdout: " + enospc},
        {"unseal into a closed pipe",
         {"unseal", blob},
         {.stdout_mode = StdoutMode::ClosedPipe},
         1,
         "ERROR: 写 stdout: " + epipe + "\n"},
        {"seal's report into a closed pipe",
         {"seal", dir.file("s")},
         {.stdout_mode = StdoutMode::ClosedPipe},
         101,
         "failed printing to stdout: " + epipe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.clear_trace();
        RunResult r = keystow(world, c.args, c.options);
        EXPECT_EQ(r.signal, 0) << "killed by a signal";
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (c.err_fragment.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(c.err_fragment), std::string::npos) << r.err;
        EXPECT_TRUE(released_in_order(world.trace()));
    }
    EXPECT_EQ(keystow(world, {"unseal", blob}).out, "some secret") << "a broken report loses no blob";
}

TEST(HostileInput, DeepRecursionMeetsTheStackOverflowGuard)
{
    if (built_with_sanitizer())
        GTEST_SKIP() << "a sanitizer owns the fault signals";
    RunResult r = run(STACK_PROBE_BIN);
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_EQ(r.err,
              "\nthread 'main' has overflowed its stack\nfatal runtime error: stack overflow, aborting\n");
}

// keystow-teed run as `nobody`, on a socket in a directory of its own.
std::expected<testsupport::Process, std::string> start_as_nobody(const TempDir& dir)
{
    for (const char* sub : {"run", "state"}) {
        ::mkdir(dir.file(sub).c_str(), 0700);
        EXPECT_EQ(::chown(dir.file(sub).c_str(), 65534, 65534), 0);
    }
    ::chmod(dir.path().c_str(), 0755);
    return testsupport::start_daemon({.socket = dir.file("run/socket"),
                                      .state_dir = dir.file("state"),
                                      .user = testsupport::User{65534, 65534}});
}

TEST(HostileInput, ASecureWorldRunByAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the daemon as another user";
    TempDir dir;
    auto daemon = start_as_nobody(dir);
    ASSERT_TRUE(daemon) << "the daemon did not start as nobody: " << daemon.error();
    const testsupport::Env env{{"KEYSTOW_TEE_SOCKET", dir.file("run/socket")},
                               {"KEYSTOW_TEE_TRACE", dir.file("trace")}};
    const std::string refused = "Access privileges are not sufficient. (error code 0xffff0001, origin 0x0)\n";
    RunResult k = run(KEYSTOW_BIN, {.args = {"info"}, .env = env});
    EXPECT_EQ(k.out, "");
    EXPECT_EQ(k.err, "ERROR: " + refused);
    EXPECT_EQ(k.exit_code, 1);
    RunResult b = run(BUMPCHECK_BIN, {.env = env});
    EXPECT_EQ(b.out, "");
    EXPECT_EQ(b.err, "Error: " + refused);
    EXPECT_EQ(b.exit_code, 1);
    std::vector<std::string> trace = lines_of(read_file(dir.file("trace")));
    EXPECT_EQ(count_calls(trace, "TEEC_OpenSession"), 0u) << "nothing is sent to a foreign secure world";
}

// The daemon started detached on a prepared state directory: what it says, and its status.
struct DaemonStart {
    RunResult result;
    std::string pidfile;
    ~DaemonStart()
    {
        std::string pid = read_file(pidfile);
        if (!pid.empty())
            ::kill(std::stoi(pid), SIGTERM);
    }
};

// The state directory is checked as sshd's strict modes check a user's files. What others
// could only read or enter is restricted and said so: nobody can have planted anything there.
// What others could write, or that is not what the daemon keeps under its name, is refused and
// left as it is: a directory open to everyone may hold a "hardware key" planted by anyone, and
// a link followed as root would hand the daemon another user's file as its secret (and, as it
// restricted the key, change that file's mode).
TEST(HostileInput, StateDirectoryOthersCanReach)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& state)> setup;
        int exit_code;
        const char* message; // in the daemon's standard error
        std::function<void(const std::string& state)> check;
    };
    auto make_state = [](const std::string& state) {
        // What an earlier run of the daemon leaves.
        ::mkdir(state.c_str(), 0700);
        write_file(state + "/hardware_unique_key", std::string(32, 'k'));
        ::chmod((state + "/hardware_unique_key").c_str(), 0600);
        ::mkdir((state + "/ta").c_str(), 0700);
        ::mkdir((state + "/ta/" SEALING_TA_UUID_TEXT).c_str(), 0700);
    };
    const std::string ta_store = "/ta/" SEALING_TA_UUID_TEXT;
    // Another user's file, 32 bytes long like a key; its path is the state's plus "-victim".
    auto make_victim = [](const std::string& state) {
        write_file(state + "-victim", std::string(32, 'v'));
        ::chmod((state + "-victim").c_str(), 0644);
        EXPECT_EQ(::chown((state + "-victim").c_str(), 65534, 65534), 0);
    };
    auto victim_untouched = [](const std::string& s) {
        EXPECT_EQ(mode_of(s + "-victim"), 0644u);
        EXPECT_EQ(read_file(s + "-victim"), std::string(32, 'v'));
    };
    const Case cases[] = {
        // Repaired: others could look, not plant.
        {"a state directory others may enter",
         [&](const std::string& s) {
             make_state(s);
             ::chmod(s.c_str(), 0755);
         },
         0, "restricted it to mode 0700", [](const std::string& s) { EXPECT_EQ(mode_of(s), 0700u); }},
        {"a hardware key others can read",
         [&](const std::string& s) {
             make_state(s);
             ::chmod((s + "/hardware_unique_key").c_str(), 0644);
         },
         0, "hardware_unique_key to mode 0600",
         [](const std::string& s) { EXPECT_EQ(mode_of(s + "/hardware_unique_key"), 0600u); }},
        {"a TA's storage others may read",
         [&](const std::string& s) {
             make_state(s);
             write_file(s + ta_store + "/00", "an object");
             ::chmod((s + ta_store + "/00").c_str(), 0644);
             ::chmod((s + ta_store).c_str(), 0750);
             ::chmod((s + "/ta").c_str(), 0755);
         },
         0, SEALING_TA_UUID_TEXT " to mode 0700",
         [&](const std::string& s) {
             EXPECT_EQ(mode_of(s + "/ta"), 0700u);
             EXPECT_EQ(mode_of(s + ta_store), 0700u);
             EXPECT_EQ(mode_of(s + ta_store + "/00"), 0600u);
         }},
        // Refused, and left as found. Before, a state directory open to everyone was only
        // restricted, and whatever anyone had put in it adopted.
        {"a state directory open to everyone",
         [&](const std::string& s) {
             make_state(s);
             ::chmod(s.c_str(), 0777);
         },
         1, "is writable by other users (mode 0777)",
         [](const std::string& s) { EXPECT_EQ(mode_of(s), 0777u); }},
        {"a key planted as a link in a directory open to everyone",
         [&](const std::string& s) {
             ::mkdir(s.c_str(), 0777);
             ::chmod(s.c_str(), 0777);
             make_victim(s);
             EXPECT_EQ(::symlink((s + "-victim").c_str(), (s + "/hardware_unique_key").c_str()), 0);
         },
         1, "is writable by other users", victim_untouched},
        {"a link in place of the key",
         [&](const std::string& s) {
             ::mkdir(s.c_str(), 0700);
             make_victim(s);
             EXPECT_EQ(::symlink((s + "-victim").c_str(), (s + "/hardware_unique_key").c_str()), 0);
         },
         1, "hardware_unique_key is a symbolic link", victim_untouched},
        {"a key of another user",
         [&](const std::string& s) {
             make_state(s);
             EXPECT_EQ(::chown((s + "/hardware_unique_key").c_str(), 65534, 65534), 0);
         },
         1, "hardware_unique_key belongs to user 65534", nullptr},
        {"a FIFO in place of the key",
         [&](const std::string& s) {
             ::mkdir(s.c_str(), 0700);
             ::mkfifo((s + "/hardware_unique_key").c_str(), 0600);
         },
         1, "hardware_unique_key is not a regular file", nullptr},
        {"a TA directory open to everyone",
         [&](const std::string& s) {
             make_state(s);
             ::chmod((s + "/ta").c_str(), 0777);
             ::chmod((s + ta_store).c_str(), 0777);
         },
         1, "/ta is writable by other users",
         [&](const std::string& s) {
             EXPECT_EQ(mode_of(s + "/ta"), 0777u);
             EXPECT_EQ(mode_of(s + ta_store), 0777u);
         }},
        {"a TA's object behind a link",
         [&](const std::string& s) {
             make_state(s);
             make_victim(s);
             EXPECT_EQ(::symlink((s + "-victim").c_str(), (s + ta_store + "/00").c_str()), 0);
         },
         1, "/00 is a symbolic link", victim_untouched},
        {"a shared directory holding others' files",
         [&](const std::string& s) {
             make_state(s);
             write_file(s + "/someone-elses", "x");
             ::chmod(s.c_str(), 0777);
         },
         1, "directory of its own", [](const std::string& s) { EXPECT_EQ(mode_of(s), 0777u); }},
        {"a state directory of another user",
         [&](const std::string& s) {
             make_state(s);
             EXPECT_EQ(::chown(s.c_str(), 65534, 65534), 0);
         },
         1, "belongs to user 65534", nullptr},
        {"a symlink as the state directory",
         [&](const std::string& s) {
             make_state(s + "-real");
             EXPECT_EQ(::symlink((s + "-real").c_str(), s.c_str()), 0);
         },
         1, "is a symbolic link", nullptr},
    };
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory to another user";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string state = dir.file("state");
        c.setup(state);
        DaemonStart start;
        start.pidfile = dir.file("run/pid");
        start.result =
            run(testsupport::teed_path(), {.args = {"--background", "--socket", dir.file("run/socket"),
                                                    "--state-dir", state, "--pidfile", start.pidfile},
                                           .timeout_seconds = 30});
        EXPECT_EQ(start.result.exit_code, c.exit_code) << start.result.err;
        EXPECT_NE(start.result.err.find(c.message), std::string::npos) << start.result.err;
        if (c.check)
            c.check(state);
    }
}

} // namespace

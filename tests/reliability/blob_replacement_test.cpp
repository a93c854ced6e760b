// keystow seal replacing an existing blob: killed at random instants, the target is always the
// old blob or the new one, byte for byte; and the temporary files killed runs leave behind are
// removed by the next seal of the same target, and nothing else is: not another target's, not
// a name keystow would not make, not a file someone still writes (locked), not one newer than
// the run, not a symlink or a directory. A seal that runs while another is about to rename its
// temporary leaves that temporary alone, and a temporary fits wherever its blob does.
#include "reliability.h"

#include <sealing_ta_protocol.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <random>
#include <set>
#include <thread>

using namespace reliability;
using testsupport::DEV_NULL;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

TEST(BlobReplacement, KeystowKilledAtRandomInstants)
{
    const long kills = scale("KEYSTOW_KILLS", 30);
    std::mt19937_64 random(random_seed("keystow kills"));
    SecureWorld world;
    TempDir dir;
    ASSERT_EQ(keystow(world, {"provision"}).exit_code, 0);
    const std::string input = dir.file("secret");
    // Two contents in turn, the larger one big enough that a kill often lands mid-write.
    const std::string contents[2] = {std::string(1000, 'a'), std::string(4 << 20, 'b')};
    write_file(input, contents[0]);
    ASSERT_EQ(keystow(world, {"seal", input}).exit_code, 0);
    std::string current = read_file(input + ".blob");
    size_t sealed_content = 0;

    // How long a whole seal of the larger content takes, to aim the kills (the shortest of
    // three: the first seal of a device also reserves counters).
    write_file(input, contents[1]);
    long span_us = 0;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(keystow(world, {"seal", input}).exit_code, 0);
        const long took = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count());
        span_us = i == 0 ? took : std::min(span_us, took);
    }
    current = read_file(input + ".blob");
    sealed_content = 1;

    long kept_old = 0, replaced = 0;
    std::set<std::string> strays; // temporary files killed runs left behind
    for (long kill = 0; kill < kills; ++kill) {
        const size_t next = 1 - sealed_content;
        write_file(input, contents[next]);
        {
            auto seal =
                testsupport::spawn(KEYSTOW_BIN, {.args = {"seal", input},
                                                 .environment = testsupport::minimal_environment(world.env()),
                                                 .stdio = {DEV_NULL, DEV_NULL, DEV_NULL}});
            ASSERT_TRUE(seal) << seal.error().text();
            // Half the kills anywhere in the run, half near its end, where the blob is written.
            const long at = kill % 2 ? static_cast<long>(random() % (span_us + 1))
                                     : span_us * 6 / 10 + static_cast<long>(random() % (span_us / 2 + 1));
            std::this_thread::sleep_for(std::chrono::microseconds(at));
            seal->signal(SIGKILL);
            seal->wait();
        }
        const std::string blob = read_file(input + ".blob");
        if (blob == current) {
            ++kept_old;
        } else {
            ASSERT_EQ(blob.size(), contents[next].size() + SEALING_TA_BLOB_OVERHEAD)
                << "a torn blob after kill " << kill;
            RunResult r = keystow(world, {"unseal", input + ".blob"});
            ASSERT_EQ(r.exit_code, 0) << r.err;
            ASSERT_TRUE(r.out == contents[next]) << "the new blob does not unseal to the new content";
            current = blob;
            sealed_content = next;
            ++replaced;
        }
        for (const std::string& name : entries_of(dir.path()))
            if (name != "secret" && name != "secret.blob")
                strays.insert(name);
    }
    // A run that completes removes what killed runs left behind for the same target.
    write_file(input, "final");
    ASSERT_EQ(keystow(world, {"seal", input}).exit_code, 0);
    EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"secret", "secret.blob"}));
    figure("keystow seal kills", kills);
    figure("keystow kills that kept the old blob", kept_old);
    figure("keystow kills after the new blob was in place", replaced);
    figure("temporary files left by killed keystow runs, all removed by the next seal",
           static_cast<long>(strays.size()));
}

void set_mtime(const std::string& path, time_t seconds_from_now)
{
    timespec times[2] = {{time(nullptr) + seconds_from_now, 0}, {time(nullptr) + seconds_from_now, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(BlobReplacement, OnlyAbandonedTemporariesOfTheSameTargetAreRemoved)
{
    SecureWorld world;
    TempDir dir;
    ASSERT_EQ(keystow(world, {"provision"}).exit_code, 0);
    write_file(dir.file("secret"), "secret");

    // ".keystow-", the FNV-1a hash of the blob's name, ".", 8 random digits; and the names
    // earlier releases made. Pinned here: the next release must recognise what this one leaves.
    const std::string secret = ".keystow-41b56b3e1edf0812.";
    const std::vector<std::string> abandoned = {secret + "0123abcd", secret + "ffffffff",
                                                ".secret.blob.tmp-0123456789abcdef",
                                                ".secret.blob.tmp-ffffffffffffffff"};
    const std::vector<std::string> kept = {
        secret + "0123ABCD", // not a name keystow makes
        secret + "0123abc",
        secret + "0123abcd0",
        ".keystow-757712fa88908d86.0123abcd", // another target's ("other.blob")
        ".keystow-41b56b3e1edf0813.0123abcd",
        ".keystow-41b56b3e1edf0812-0123abcd",
        "keystow-41b56b3e1edf0812.0123abcd",
        ".secret.blob.tmp-0123456789ABCDEF",
        ".secret.blob.tmp-0123456789abcde", // 15 digits
        ".secret.blob.tmp-0123456789abcdef0",
        ".other.blob.tmp-0123456789abcdef", // another target's
        ".secret.tmp-0123456789abcdef",
        "secret.blob.tmp-0123456789abcdef",
        ".secret.blob.tmp-1111111111111111", // still being written: locked
        ".secret.blob.tmp-2222222222222222", // written after the run began
        ".secret.blob.tmp-3333333333333333", // a symlink
        ".secret.blob.tmp-4444444444444444", // a directory
    };
    for (const auto& name : abandoned) {
        write_file(dir.file(name), "partial blob");
        set_mtime(dir.file(name), -3600);
    }
    for (const auto& name : kept) {
        if (name.ends_with("3333")) {
            ASSERT_EQ(::symlink(dir.file("secret").c_str(), dir.file(name).c_str()), 0);
        } else if (name.ends_with("4444")) {
            ASSERT_EQ(::mkdir(dir.file(name).c_str(), 0700), 0);
        } else {
            write_file(dir.file(name), "someone's data");
        }
        set_mtime(dir.file(name), name.ends_with("2222") ? 3600 : -3600);
    }
    const int writer = ::open(dir.file(".secret.blob.tmp-1111111111111111").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);

    RunResult r = keystow(world, {"seal", dir.file("secret")});
    ::close(writer);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> expected = kept;
    expected.push_back("secret");
    expected.push_back("secret.blob");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries_of(dir.path()), expected);
}

// `keystow seal` traced and held at the entry of its rename: its temporary is written and
// synced, the blob not yet replaced, as a run preempted there would be. Its output goes to
// files, read once it has finished.
class SealHeldAtRename {
public:
    SealHeldAtRename(const std::string& input, const testsupport::Env& env, const TempDir& logs)
        : out_(logs.file("out")), err_(logs.file("err"))
    {
        base::UniqueFd out(::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        base::UniqueFd err(::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        auto started = testsupport::spawn(KEYSTOW_BIN, {.args = {"seal", input},
                                                        .environment = testsupport::minimal_environment(env),
                                                        .stdio = {DEV_NULL, out.get(), err.get()},
                                                        .traced = true});
        if (!started) {
            traceable_ = started.error().step != "ptrace";
            status_ = W_EXITCODE(127, 0);
            return;
        }
        process_ = std::move(*started);
        hold();
    }
    SealHeldAtRename(const SealHeldAtRename&) = delete;
    SealHeldAtRename& operator=(const SealHeldAtRename&) = delete;

    bool traceable() const { return traceable_; }
    bool held() const { return held_; }

    // Lets the run go on from where it is held, and waits for its end.
    RunResult finish()
    {
        RunResult result;
        if (held_)
            ::ptrace(PTRACE_DETACH, process_.pid(), nullptr, nullptr);
        const int status = process_.pid() > 0 ? process_.wait() : status_;
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        result.out = read_file(out_);
        result.err = read_file(err_);
        return result;
    }

private:
    static bool is_rename(uint64_t number)
    {
#ifdef SYS_rename
        if (number == SYS_rename)
            return true;
#endif
        return number == SYS_renameat || number == SYS_renameat2;
    }

    // Steps from system call to system call until the entry of a rename, or the end.
    void hold()
    {
        auto event = process_.next_event();
        if (!event || process_.reaped()) // not stopped at its exec
            return;
        const pid_t pid = process_.pid();
        ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                 reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
        int signal = 0;
        for (;;) {
            if (::ptrace(PTRACE_SYSCALL, pid, nullptr,
                         reinterpret_cast<void*>(static_cast<intptr_t>(signal))) != 0)
                break;
            event = process_.next_event();
            if (!event)
                break;
            if (process_.reaped())
                return;
            signal = 0;
            if (WSTOPSIG(*event) != (SIGTRAP | 0x80)) {
                signal = WSTOPSIG(*event); // passed on at the next step
                continue;
            }
            __ptrace_syscall_info info{};
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0) {
                traceable_ = false;
                return;
            }
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY && is_rename(info.entry.nr)) {
                held_ = true;
                return;
            }
        }
        traceable_ = false;
    }

    std::string out_, err_;
    testsupport::Process process_;
    int status_ = 0; // when it never started
    bool traceable_ = true;
    bool held_ = false;
};
TEST(BlobReplacement, ASealMeanwhileLeavesTheTemporaryOfOneAboutToRenameIt)
{
    SecureWorld world;
    TempDir dir, logs;
    ASSERT_EQ(keystow(world, {"provision"}).exit_code, 0);
    const std::string input = dir.file("secret");
    write_file(input, "first");
    SealHeldAtRename first(input, world.env(), logs);
    if (!first.traceable())
        GTEST_SKIP() << "system calls cannot be traced here (QEMU's user mode, a seccomp policy)";
    ASSERT_TRUE(first.held()) << "the seal never reached its rename: " << first.finish().err;

    // Begun after the first run wrote its temporary, the second would take it for abandoned
    // if it were not locked.
    write_file(input, "second");
    RunResult second = keystow(world, {"seal", input});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    RunResult finished = first.finish();
    EXPECT_EQ(finished.signal, 0);
    EXPECT_EQ(finished.exit_code, 0) << finished.err;
    EXPECT_EQ(finished.err, "");

    // The first run renamed last: its blob is the one in place, and it unseals.
    RunResult unsealed = keystow(world, {"unseal", input + ".blob"});
    EXPECT_EQ(unsealed.exit_code, 0) << unsealed.err;
    EXPECT_EQ(unsealed.out, "first");
    EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"secret", "secret.blob"}));
}

// A directory inside `parent` whose path is exactly `length` characters long, made of nested
// directories of names as long as a name can be.
std::string directory_of_length(const std::string& parent, size_t length)
{
    std::string path = parent;
    while (path.size() < length) {
        const size_t name = std::min<size_t>(255, length - path.size() - 1);
        path += "/" + std::string(name, 'd');
        if (::mkdir(path.c_str(), 0700) != 0)
            return "";
    }
    return path;
}

TEST(BlobReplacement, TheTemporaryFitsWhereverTheBlobDoes)
{
    SecureWorld world;
    TempDir dir;
    ASSERT_EQ(keystow(world, {"provision"}).exit_code, 0);
    const std::string deep = directory_of_length(dir.path(), 4095 - std::string("/s.blob").size());
    ASSERT_FALSE(deep.empty());
    const struct {
        const char* what;
        std::string directory;
        std::string name;
    } cases[] = {
        {"a one-character name", dir.file("short"), "s"},
        {"a name of 229 characters", dir.file("long"), std::string(229, 'n')},
        {"a blob name of 255 characters, the longest a name can be", dir.file("longest"),
         std::string(250, 'n')},
        {"a blob path of 4095 characters, the longest a path can be", deep, "s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::mkdir(c.directory.c_str(), 0700);
        const std::string input = c.directory + "/" + c.name;
        write_file(input, c.what);
        // Twice: the second replaces the first blob, and sweeps the directory.
        for (int round = 0; round < 2; ++round) {
            RunResult sealed = keystow(world, {"seal", input});
            ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
        }
        RunResult unsealed = keystow(world, {"unseal", input + ".blob"});
        EXPECT_EQ(unsealed.exit_code, 0) << unsealed.err;
        EXPECT_EQ(unsealed.out, c.what);
        EXPECT_EQ(entries_of(c.directory), (std::vector<std::string>{c.name, c.name + ".blob"}));
    }
}

} // namespace

// keystow seal replacing an existing blob: killed at random instants, the target is always the
// old blob or the new one, byte for byte; and the temporary files killed runs leave behind are
// removed by the next seal of the same target, and nothing else is: not another target's, not
// a name keystow would not make, not a file someone still writes (locked), not one newer than
// the run, not a symlink or a directory.
#include "reliability.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <random>
#include <set>
#include <thread>

using namespace reliability;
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
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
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
            Child seal(KEYSTOW_BIN, {"seal", input}, world.env());
            // Half the kills anywhere in the run, half near its end, where the blob is written.
            const long at = kill % 2 ? static_cast<long>(random() % (span_us + 1))
                                     : span_us * 6 / 10 + static_cast<long>(random() % (span_us / 2 + 1));
            std::this_thread::sleep_for(std::chrono::microseconds(at));
            seal.kill_now();
            seal.wait();
        }
        const std::string blob = read_file(input + ".blob");
        if (blob == current) {
            ++kept_old;
        } else {
            ASSERT_EQ(blob.size(), contents[next].size() + 52) << "a torn blob after kill " << kill;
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

    const std::vector<std::string> abandoned = {".secret.blob.tmp-0123456789abcdef", ".secret.blob.tmp-ffffffffffffffff"};
    const std::vector<std::string> kept = {
        ".secret.blob.tmp-0123456789ABCDEF", // not a name keystow makes
        ".secret.blob.tmp-0123456789abcde",  // 15 digits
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

} // namespace

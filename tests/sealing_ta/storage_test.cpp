// Secure storage: what is on disk, what a damaged file does, and what failed writes and
// sudden deaths leave behind.
#include "sealing_ta_fixture.h"

#include <sealing_store.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace sealing_test {
namespace {

Bytes read_bytes(const std::filesystem::path& path)
{
    auto r = emu::read_whole_file(path);
    return r ? *r : Bytes{};
}

mode_t mode_of(const std::filesystem::path& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(StorageTest, PrivateFilesAndNoKeyInTheClear)
{
    TempDir dir;
    auto ta = open_ta(environment(dir));
    ASSERT_TRUE(ta);
    ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
    EXPECT_EQ(mode_of(dir.path() / "sealing"), 0700u);
    EXPECT_EQ(mode_of(state_file(dir)), 0600u);
    EXPECT_EQ(read_bytes(state_file(dir)).size(), 84u);
    // Writing the same state again gives other bytes (a fresh nonce): the key is encrypted,
    // never stored as is.
    Bytes before = read_bytes(state_file(dir));
    ta->seal_ok(text_bytes("x")); // the first seal reserves counters: a write
    Bytes after = read_bytes(state_file(dir));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_NE(Bytes(after.begin() + 24, after.end()), Bytes(before.begin() + 24, before.end()));
}

TEST(StorageTest, DamagedStateIsAnErrorNeverAReset)
{
    TempDir dir;
    {
        auto ta = open_ta(environment(dir));
        ASSERT_TRUE(ta);
        ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
        ta->seal_ok(text_bytes("x"));
    }
    const Bytes good = read_bytes(state_file(dir));
    ASSERT_EQ(good.size(), 84u);
    auto flipped = [&](size_t index) {
        Bytes b = good;
        b[index] ^= 0x01;
        return b;
    };
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"empty", {}},
        {"truncated", Bytes(good.begin(), good.end() - 1)},
        {"extended", [&] { Bytes b = good; b.push_back(0); return b; }()},
        {"magic", flipped(0)},
        {"version", flipped(4)},
        {"key flag cleared", flipped(5)},
        {"reserved_until", flipped(15)},
        {"seal_floor", flipped(23)},
        {"nonce", flipped(30)},
        {"wrapped key", flipped(40)},
        {"tag", flipped(83)},
        {"garbage", Bytes(84, 0xA5)},
    };
    for (const auto& [name, bytes] : cases) {
        ASSERT_TRUE(emu::write_file_atomically(state_file(dir), bytes)) << name;
        auto loaded = emu::make_sealing_ta(environment(dir));
        EXPECT_FALSE(loaded) << name;
        if (!loaded) {
            EXPECT_NE(loaded.error().find("state"), std::string::npos) << loaded.error();
        }
        EXPECT_EQ(read_bytes(state_file(dir)), bytes) << name << ": the file was touched";
    }
    ASSERT_TRUE(emu::write_file_atomically(state_file(dir), good));
    EXPECT_FALSE(emu::make_sealing_ta(environment(dir, 2))) << "another device's state";
    EXPECT_TRUE(emu::make_sealing_ta(environment(dir, 1)));
}

// A store whose file writes fail while `failing` is set.
struct FlakyStorage {
    explicit FlakyStorage(const TempDir& dir) : dir_(dir) {}
    std::unique_ptr<Session> open()
    {
        auto store = emu::sealing::SealingStore::load(
            environment(dir_), [this](std::span<const uint8_t> bytes)
                                   -> std::expected<void, emu::FileError> {
                ++writes;
                if (failing)
                    return std::unexpected(emu::FileError{ENOSPC, "write: no space (injected)"});
                return emu::write_file_atomically(state_file(dir_), bytes);
            });
        if (!store) {
            ADD_FAILURE() << store.error();
            return nullptr;
        }
        return std::make_unique<Session>(emu::sealing::sealing_descriptor(*store));
    }
    const TempDir& dir_;
    bool failing = false;
    int writes = 0;
};

TEST(StorageTest, FailedWritesChangeNothing)
{
    TempDir dir;
    FlakyStorage storage(dir);
    auto ta = storage.open();
    ASSERT_TRUE(ta);

    storage.failing = true;
    EXPECT_EQ(ta->command(SealingTaCommand::Provision), TEEC_ERROR_OUT_OF_MEMORY);
    EXPECT_FALSE(ta->info().provisioned());
    EXPECT_EQ(ta->seal(text_bytes("x")).result, TEEC_ERROR_BAD_STATE);

    storage.failing = false;
    ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
    Bytes blob = ta->seal_ok(text_bytes("survives"));
    const Info info = ta->info();
    const Bytes on_disk = read_bytes(state_file(dir));

    storage.failing = true;
    EXPECT_EQ(ta->command(SealingTaCommand::Rotate), TEEC_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(ta->command(SealingTaCommand::Zeroize), TEEC_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(ta->info().raw, info.raw);
    EXPECT_EQ(ta->unseal(blob).bytes, text_bytes("survives"));

    // Seals go on from the reservation until a new block needs a write; that seal fails, and
    // nothing was handed out beyond what the file covers.
    uint64_t last_handed_out = blob_counter(blob);
    Outcome o;
    int seals = 0;
    while ((o = ta->seal(text_bytes("more"))).result == TEEC_SUCCESS && seals < 1000) {
        last_handed_out = blob_counter(o.bytes);
        ++seals;
    }
    EXPECT_EQ(o.result, TEEC_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(o.bytes, Bytes(4 + 52, 0)) << "no blob on failure";
    EXPECT_GT(seals, 0) << "seals within the reserved block need no write";
    EXPECT_EQ(read_bytes(state_file(dir)), on_disk);

    // What a restart finds: the old state, complete, and no counter to reissue.
    ta.reset();
    auto reloaded = open_ta(environment(dir));
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(reloaded->info().provisioned());
    EXPECT_EQ(reloaded->info().seal_floor, info.seal_floor);
    EXPECT_EQ(reloaded->unseal(blob).bytes, text_bytes("survives"));
    EXPECT_GT(blob_counter(reloaded->seal_ok(text_bytes("next"))), last_handed_out);
}

TEST(StorageTest, OneWritePerReservedBlockOfCounters)
{
    TempDir dir;
    FlakyStorage storage(dir);
    auto ta = storage.open();
    ASSERT_TRUE(ta);
    ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
    int after_provision = storage.writes;
    for (uint64_t i = 0; i < 2 * emu::sealing::COUNTER_RESERVATION; ++i)
        ta->seal_ok(text_bytes("x"));
    EXPECT_EQ(storage.writes - after_provision, 2);
}

// A child process seals (and now and then rotates) in a loop, reporting each counter once
// its blob is out; it is killed with SIGKILL at different moments. Whatever the moment, the
// state loads and the next counter is above every one handed out.
TEST(StorageTest, KilledAtAnyMomentNeverReissuesACounter)
{
    TempDir dir;
    {
        auto ta = open_ta(environment(dir));
        ASSERT_TRUE(ta);
        ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
    }
    uint64_t highest = 0;
    for (int reports_before_kill : {1, 37, 300, 700}) {
        SCOPED_TRACE(reports_before_kill);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            auto descriptor = emu::make_sealing_ta(environment(dir));
            if (!descriptor)
                ::_exit(2);
            Session ta(std::move(*descriptor));
            Bytes plaintext = text_bytes("child");
            for (int i = 0;; ++i) {
                if (i % 97 == 96 && ta.command(SealingTaCommand::Rotate) != TEEC_SUCCESS)
                    ::_exit(3);
                Outcome o = ta.seal(plaintext);
                if (o.result != TEEC_SUCCESS)
                    ::_exit(4);
                uint64_t counter = blob_counter(o.bytes);
                if (::write(fds[1], &counter, sizeof counter) != sizeof counter)
                    ::_exit(5);
            }
        }
        ::close(fds[1]);
        uint64_t counter = 0;
        int reports = 0;
        bool killed = false;
        while (::read(fds[0], &counter, sizeof counter) == sizeof counter) {
            EXPECT_GT(counter, highest);
            highest = counter;
            if (++reports == reports_before_kill && !killed) {
                ::kill(child, SIGKILL);
                killed = true;
            }
        }
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child stopped on its own, status " << status;

        auto ta = open_ta(environment(dir));
        ASSERT_TRUE(ta);
        EXPECT_TRUE(ta->info().provisioned());
        EXPECT_GE(ta->info().accepted, highest);
        Bytes blob = ta->seal_ok(text_bytes("after the kill"));
        EXPECT_GT(blob_counter(blob), highest);
        highest = blob_counter(blob);
    }
}

} // namespace
} // namespace sealing_test

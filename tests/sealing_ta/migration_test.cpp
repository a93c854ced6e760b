// An emulated device set up by the release whose sealing TA lived inside keystow-teed
// (tests/fixtures/legacy_device): its state is carried over, and its blobs still unseal.
#include "sealing_ta_fixture.h"

#include <base/read_whole_file.h>
#include <first_release_objects.h>
#include <legacy_sealing_state.h>
#include <sealing_objects.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

namespace sealing_test {
namespace {

namespace fs = std::filesystem;

const fs::path FIXTURE = LEGACY_DEVICE_DIR;

Bytes fixture_file(const fs::path& name)
{
    return base::read_whole_file<Bytes>(FIXTURE / name, SIZE_MAX).value_or(Bytes{});
}

// The migration writes the first release's objects from a description of its own, and knows
// by the names of the TA's current counters whether it has state: the TA must agree on both.
TEST(FirstReleaseObjects, AreWhatTheTaReads)
{
    namespace first = emu::migration::first_release;
    EXPECT_EQ(first::OBJECT_VERSION, SEALING_OBJECT_VERSION);
    EXPECT_EQ(first::DEVICE_OBJECT, SEALING_DEVICE_OBJECT);
    EXPECT_EQ(first::DEVICE_SIZE, SEALING_DEVICE_SIZE);
    EXPECT_EQ(first::DEVICE_TAG_OFFSET, SEALING_DEVICE_TAG_OFFSET);
    EXPECT_EQ(first::COUNTERS_OBJECT, SEALING_LEGACY_COUNTERS_OBJECT);
    EXPECT_EQ(first::COUNTERS_SIZE, SEALING_COUNTERS_SIZE);
    EXPECT_EQ(first::COUNTERS_RESERVED_OFFSET, SEALING_COUNTERS_RESERVED_OFFSET);
    EXPECT_EQ(first::COUNTERS_FLOOR_OFFSET, SEALING_COUNTERS_FLOOR_OFFSET);
    EXPECT_EQ(first::ROOT_KEY_OBJECT, SEALING_LEGACY_ROOT_KEY_OBJECT);
    EXPECT_EQ(first::ROOT_KEY_SIZE, SEALING_LEGACY_ROOT_KEY_SIZE);
    EXPECT_EQ(first::ROOT_KEY_FLOOR_OFFSET, SEALING_ROOT_KEY_FLOOR_OFFSET);
    EXPECT_EQ(first::ROOT_KEY_KEY_OFFSET, SEALING_LEGACY_ROOT_KEY_KEY_OFFSET);
    EXPECT_EQ(first::FIRST_COUNTER, SEALING_FIRST_COUNTER);
    EXPECT_EQ(first::CURRENT_COUNTERS_COPIES[0], SEALING_COUNTERS_COPY_0);
    EXPECT_EQ(first::CURRENT_COUNTERS_COPIES[1], SEALING_COUNTERS_COPY_1);
}

class MigrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // git keeps no modes: the daemon's storage is private.
        fs::copy(FIXTURE / "state", dir.path(), fs::copy_options::recursive);
        ::chmod(dir.file("sealing").c_str(), 0700);
        ::chmod(legacy_file().c_str(), 0600);
        Bytes key = fixture_file("state/hardware_unique_key");
        ASSERT_EQ(key.size(), env.hardware_unique_key.size());
        std::copy(key.begin(), key.end(), env.hardware_unique_key.begin());
        env.state_dir = dir.path();
    }
    fs::path legacy_file() const { return dir.file("sealing/state"); }
    // The old file back where it was, as a backup restored or a downgrade would put it.
    void restore_legacy_file()
    {
        fs::create_directories(dir.file("sealing"));
        ::chmod(dir.file("sealing").c_str(), 0700);
        ASSERT_TRUE(emu::write_file_atomically(legacy_file(), fixture_file("state/sealing/state")));
    }

    TempDir dir;
    emu::TaEnvironment env;
};

TEST_F(MigrationTest, KeyWatermarkCountersAndBlobsSurvive)
{
    ASSERT_TRUE(emu::migration::migrate_legacy_sealing_state(env));
    EXPECT_FALSE(fs::exists(dir.file("sealing"))) << "the old state is gone once carried over";

    auto ta = open_ta(env);
    ASSERT_TRUE(ta);
    // What the old release's `keystow info` printed (info.txt), but for `accepted`: a restart
    // skips the rest of the reserved block (257..512) after the last counter issued, 259.
    Info info = ta->info();
    EXPECT_EQ(info.dev_tag, (std::array<uint8_t, 8>{0x5e, 0x13, 0xf7, 0x14, 0x31, 0x45, 0x5d, 0x89}));
    EXPECT_TRUE(info.provisioned());
    EXPECT_EQ(info.seal_floor, 258u);
    EXPECT_EQ(info.accepted, 512u);

    EXPECT_EQ(ta->unseal(fixture_file("before.txt.blob")).bytes, fixture_file("before.txt"));
    Outcome empty = ta->unseal(fixture_file("empty.txt.blob"));
    EXPECT_EQ(empty.result, TEEC_SUCCESS);
    EXPECT_TRUE(empty.bytes.empty());
    EXPECT_EQ(ta->unseal(fixture_file("voided.txt.blob")).result, TEEC_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(blob_counter(ta->seal_ok(text_bytes("after"))), 513u);

    // A second start finds nothing more to carry over and changes nothing.
    ta.reset();
    ASSERT_TRUE(emu::migration::migrate_legacy_sealing_state(env));
    auto again = open_ta(env);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->unseal(fixture_file("before.txt.blob")).bytes, fixture_file("before.txt"));
    EXPECT_GT(again->info().accepted, 513u);
}

// Before, an old file found again was written over the TA's objects at every start: a
// rotated key was lost and counters were issued twice, a zeroized key came back.
TEST_F(MigrationTest, AnOldFileNeverRollsBackTheTasState)
{
    const Bytes text = text_bytes("sealed after the change");
    const struct {
        const char* name;
        SealingTaCommand change;
    } cases[] = {{"rotated", SealingTaCommand::Rotate}, {"zeroized", SealingTaCommand::Zeroize}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(storage_dir(dir));
        restore_legacy_file();
        ASSERT_TRUE(emu::migration::migrate_legacy_sealing_state(env));
        Info before;
        Bytes blob;
        {
            auto ta = open_ta(env);
            ASSERT_TRUE(ta);
            ta->seal_ok(text);
            ASSERT_EQ(ta->command(c.change), TEEC_SUCCESS);
            if (c.change == SealingTaCommand::Rotate)
                blob = ta->seal_ok(text);
            before = ta->info();
        }

        restore_legacy_file();
        auto refused = emu::migration::migrate_legacy_sealing_state(env);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find(legacy_file().string() + ", was not carried over"), std::string::npos)
            << refused.error();
        EXPECT_TRUE(fs::exists(legacy_file())) << "left for the user to decide";

        auto ta = open_ta(env);
        ASSERT_TRUE(ta);
        Info now = ta->info();
        EXPECT_EQ(now.provisioned(), before.provisioned());
        EXPECT_EQ(now.seal_floor, before.seal_floor);
        EXPECT_GE(now.accepted, before.accepted);
        if (!blob.empty()) {
            EXPECT_EQ(ta->unseal(blob).bytes, text) << "the rotated key is kept";
        }
    }
}

TEST_F(MigrationTest, AMigrationCutShortBeforeTheCountersIsDoneAgain)
{
    ASSERT_TRUE(emu::migration::migrate_legacy_sealing_state(env));
    // As if the daemon had stopped after the device and key objects: no counters, old file kept.
    ASSERT_TRUE(fs::remove(object_file(dir, "counters")));
    restore_legacy_file();
    ASSERT_TRUE(emu::migration::migrate_legacy_sealing_state(env));
    auto ta = open_ta(env);
    ASSERT_TRUE(ta);
    EXPECT_EQ(ta->info().seal_floor, 258u);
    EXPECT_EQ(ta->unseal(fixture_file("before.txt.blob")).bytes, fixture_file("before.txt"));
}

// Makes a directory immutable for its lifetime, so that nothing in it can be removed, not even
// by root; unset is false where the file system or the process may not do that.
class Immutable {
public:
    explicit Immutable(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        int flags = 0;
        set_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
               (flags |= FS_IMMUTABLE_FL, ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
    }
    ~Immutable()
    {
        int flags = 0;
        if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        if (fd_ >= 0)
            ::close(fd_);
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool set() const { return set_; }

private:
    int fd_;
    bool set_ = false;
};

// Before, a failed removal was ignored and the migration logged as done; the next start then
// carried the old state over the TA's again.
TEST_F(MigrationTest, AnOldFileThatCannotBeRemovedIsAFailure)
{
    Immutable held(dir.file("sealing"));
    if (!held.set())
        GTEST_SKIP() << "the file system or this process cannot make a directory immutable";
    auto failed = emu::migration::migrate_legacy_sealing_state(env);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("could not remove it: remove " + legacy_file().string()), std::string::npos)
        << failed.error();
    // The state is carried over all the same; the next start leaves it alone.
    auto again = emu::migration::migrate_legacy_sealing_state(env);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("was not carried over"), std::string::npos) << again.error();
    auto ta = open_ta(env);
    ASSERT_TRUE(ta);
    EXPECT_EQ(ta->info().seal_floor, 258u);
    EXPECT_EQ(ta->unseal(fixture_file("before.txt.blob")).bytes, fixture_file("before.txt"));
}

TEST_F(MigrationTest, StateOfAnotherDeviceOrDamagedIsRefusedAndKept)
{
    const Bytes good = fixture_file("state/sealing/state");
    Bytes damaged = good;
    damaged[40] ^= 1;
    ASSERT_TRUE(emu::write_file_atomically(legacy_file(), damaged));
    auto refused = emu::migration::migrate_legacy_sealing_state(env);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("authentication"), std::string::npos) << refused.error();
    EXPECT_EQ(base::read_whole_file<Bytes>(legacy_file(), SIZE_MAX).value_or(Bytes{}), damaged);

    ASSERT_TRUE(emu::write_file_atomically(legacy_file(), good));
    env.hardware_unique_key[0] ^= 1;
    EXPECT_FALSE(emu::migration::migrate_legacy_sealing_state(env)) << "another device's key";
    EXPECT_TRUE(fs::exists(legacy_file()));
    EXPECT_FALSE(fs::exists(storage_dir(dir) / "636f756e74657273")) << "no counters written";
}

} // namespace
} // namespace sealing_test

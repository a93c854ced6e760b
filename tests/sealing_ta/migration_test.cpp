// An emulated device set up by the release whose sealing TA lived inside keystow-teed
// (tests/fixtures/legacy_device): its state is carried over, and its blobs still unseal.
#include "sealing_ta_fixture.h"

#include <base/read_whole_file.h>
#include <legacy_sealing_state.h>

#include <sys/stat.h>

#include <cstdint>

namespace sealing_test {
namespace {

namespace fs = std::filesystem;

const fs::path FIXTURE = LEGACY_DEVICE_DIR;

Bytes fixture_file(const fs::path& name)
{
    return base::read_whole_file<Bytes>(FIXTURE / name, SIZE_MAX).value_or(Bytes{});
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

    TempDir dir;
    emu::TaEnvironment env;
};

TEST_F(MigrationTest, KeyWatermarkCountersAndBlobsSurvive)
{
    ASSERT_TRUE(emu::ta_loader::migrate_legacy_sealing_state(env));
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
    ASSERT_TRUE(emu::ta_loader::migrate_legacy_sealing_state(env));
    auto again = open_ta(env);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->unseal(fixture_file("before.txt.blob")).bytes, fixture_file("before.txt"));
    EXPECT_GT(again->info().accepted, 513u);
}

TEST_F(MigrationTest, StateOfAnotherDeviceOrDamagedIsRefusedAndKept)
{
    const Bytes good = fixture_file("state/sealing/state");
    Bytes damaged = good;
    damaged[40] ^= 1;
    ASSERT_TRUE(emu::write_file_atomically(legacy_file(), damaged));
    auto refused = emu::ta_loader::migrate_legacy_sealing_state(env);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("authentication"), std::string::npos) << refused.error();
    EXPECT_EQ(emu::read_whole_file(legacy_file()).value_or(Bytes{}), damaged);

    ASSERT_TRUE(emu::write_file_atomically(legacy_file(), good));
    env.hardware_unique_key[0] ^= 1;
    EXPECT_FALSE(emu::ta_loader::migrate_legacy_sealing_state(env)) << "another device's key";
    EXPECT_TRUE(fs::exists(legacy_file()));
    EXPECT_FALSE(fs::exists(storage_dir(dir) / "636f756e74657273")) << "no counters written";
}

} // namespace
} // namespace sealing_test

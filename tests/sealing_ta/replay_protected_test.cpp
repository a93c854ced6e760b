// Replay-protected storage (TEE_STORAGE_PRIVATE_RPMB): where the counters go, and what the TA
// does when the normal world, which carries out its RPMB requests, makes them fail or makes
// that storage look absent.
#include "sealing_ta_fixture.h"

#include <sealing_objects.h>

namespace sealing_test {
namespace {

namespace fs = std::filesystem;

constexpr uint16_t PROVISIONED = keystow::INFO_FLAG_PROVISIONED;
constexpr uint16_t REPLAY_PROTECTED = keystow::INFO_FLAG_REPLAY_PROTECTED;

class ReplayProtectedTest : public ::testing::Test {
protected:
    std::unique_ptr<Session> start()
    {
        return std::make_unique<Session>(sealing_ta(environment(dir), {}, rpmb.store(environment(dir))));
    }
    TempDir dir;
    ReplayProtected rpmb{dir};
};

TEST_F(ReplayProtectedTest, CountersLiveInReplayProtectedStorageWhereTheTeeHasIt)
{
    for (bool attached : {true, false}) {
        SCOPED_TRACE(attached ? "RPMB" : "no RPMB");
        TempDir device;
        ReplayProtected storage(device);
        storage.attached = attached;
        auto start = [&] {
            return Session(sealing_ta(environment(device), {}, storage.store(environment(device))));
        };
        const uint16_t where = attached ? REPLAY_PROTECTED : 0;
        {
            Session ta = start();
            ASSERT_TRUE(ta.ok());
            EXPECT_EQ(ta.info().flags, where);
            ASSERT_EQ(ta.command(SealingTaCommand::Provision), TEEC_SUCCESS);
            EXPECT_EQ(ta.info().flags, PROVISIONED | where);
        }
        for (std::string_view copy : {SEALING_COUNTERS_COPY_0, SEALING_COUNTERS_COPY_1}) {
            EXPECT_EQ(fs::exists(storage.object_file(copy)), attached);
            EXPECT_EQ(fs::exists(object_file(device, copy)), !attached);
        }
        Session ta = start();
        ASSERT_TRUE(ta.ok());
        EXPECT_EQ(ta.info().flags, PROVISIONED | where);
        Bytes blob = ta.seal_ok(text_bytes("x"));
        EXPECT_EQ(ta.unseal(blob).bytes, text_bytes("x"));
    }
}

// Once a device has its counters in RPMB, an RPMB that fails or looks absent stops the TA:
// counters started again in ordinary storage could repeat, and a restored copy of that
// storage could bring back a voided key with its blobs.
TEST_F(ReplayProtectedTest, CountersInReplayProtectedStorageNeverFallBack)
{
    enum class Key { Provisioned, Zeroized, Never };
    const struct {
        const char* outage;
        bool attached;
        bool available;
        TEE_Result refused_with;
    } outages[] = {
        {"absent", false, true, TEE_ERROR_CORRUPT_OBJECT},
        {"failing", true, false, TEE_ERROR_STORAGE_NOT_AVAILABLE},
    };
    for (const auto& outage : outages) {
        for (Key key : {Key::Provisioned, Key::Zeroized, Key::Never}) {
            SCOPED_TRACE(testing::Message() << outage.outage << ", key " << static_cast<int>(key));
            TempDir device;
            ReplayProtected storage(device);
            auto start = [&] {
                return Session(sealing_ta(environment(device), {}, storage.store(environment(device))));
            };
            Info before;
            {
                Session ta = start();
                ASSERT_TRUE(ta.ok());
                if (key != Key::Never) {
                    ASSERT_EQ(ta.command(SealingTaCommand::Provision), TEEC_SUCCESS);
                    ta.seal_ok(text_bytes("x"));
                }
                if (key == Key::Zeroized) {
                    ASSERT_EQ(ta.command(SealingTaCommand::Zeroize), TEEC_SUCCESS);
                }
                before = ta.info();
            }

            storage.attached = outage.attached;
            storage.set_available(outage.available);
            for (int attempt = 0; attempt < 2; ++attempt) {
                Session refused = start();
                EXPECT_FALSE(refused.ok());
                EXPECT_EQ(refused.open_result(), outage.refused_with);
            }
            EXPECT_FALSE(fs::exists(object_file(device, SEALING_COUNTERS_COPY_0)))
                << "counters started again in private storage";

            storage.attached = true;
            storage.set_available(true);
            Session ta = start();
            ASSERT_TRUE(ta.ok());
            const Info after = ta.info();
            EXPECT_EQ(after.flags, before.flags);
            EXPECT_EQ(after.dev_tag, before.dev_tag);
            EXPECT_EQ(after.seal_floor, before.seal_floor);
            EXPECT_GE(after.accepted, before.accepted);
        }
    }
}

TEST_F(ReplayProtectedTest, OnlyAFreshDeviceWithoutRpmbKeepsCountersInPrivateStorage)
{
    // RPMB that is there but fails is no reason to choose other storage; the device is not
    // even named until its counters are stored.
    rpmb.set_available(false);
    auto refused = start();
    EXPECT_EQ(refused->open_result(), TEE_ERROR_STORAGE_NOT_AVAILABLE);
    EXPECT_FALSE(fs::exists(storage_dir(dir))) << "a refused start wrote to private storage";

    rpmb.set_available(true);
    auto ta = start();
    ASSERT_TRUE(ta->ok());
    EXPECT_EQ(ta->info().flags, REPLAY_PROTECTED);
    ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
    const uint64_t counter = blob_counter(ta->seal_ok(text_bytes("x")));
    ASSERT_EQ(ta->command(SealingTaCommand::Zeroize), TEEC_SUCCESS);
    ta.reset();

    // A first start cut short between storing the counters and naming the device: the next
    // one names it and goes on with the counters it finds.
    fs::remove(object_file(dir, SEALING_DEVICE_OBJECT));
    ta = start();
    ASSERT_TRUE(ta->ok());
    EXPECT_EQ(ta->info().flags, REPLAY_PROTECTED);
    EXPECT_GT(ta->info().seal_floor, counter);
    ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
    EXPECT_GT(blob_counter(ta->seal_ok(text_bytes("y"))), counter);
}

} // namespace
} // namespace sealing_test

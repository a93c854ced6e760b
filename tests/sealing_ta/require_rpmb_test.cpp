// The sealing TA built with CFG_SEALING_REQUIRE_RPMB: its counters are in replay-protected
// storage, or it does not start.
#include "sealing_ta_fixture.h"

#include <sealing_objects.h>

namespace sealing_test {
namespace {

namespace fs = std::filesystem;

// Each call builds a new store and session over the same directory and key, as a restart would.
// `rpmb.attached` is read here, so changing it later does not affect a session already open.
Session start(const TempDir& dir, const ReplayProtected& rpmb)
{
    return Session(sealing_ta(environment(dir), {}, rpmb.store(environment(dir))));
}

TEST(RequireRpmbTest, RefusesToStartWithoutReplayProtectedStorage)
{
    // With "absent", store() returns null and the TA gets no second storage; with "failing", it is
    // attached but a plain file stands in its folder's place. Both must end in the same error.
    const struct {
        const char* outage;
        bool attached;
        bool available;
    } outages[] = {{"absent", false, true}, {"failing", true, false}};
    for (const auto& outage : outages) {
        SCOPED_TRACE(outage.outage);
        TempDir dir;
        ReplayProtected rpmb(dir);
        rpmb.attached = outage.attached;
        rpmb.set_available(outage.available);
        Session fresh = start(dir, rpmb);
        EXPECT_EQ(fresh.open_result(), TEE_ERROR_STORAGE_NOT_AVAILABLE);
        EXPECT_FALSE(fs::exists(storage_dir(dir))) << "a refused start wrote to private storage";

        rpmb.attached = true;
        rpmb.set_available(true);
        {
            Session ta = start(dir, rpmb);
            ASSERT_TRUE(ta.ok());
            ASSERT_EQ(ta.command(SealingTaCommand::Provision), TEEC_SUCCESS);
            EXPECT_EQ(ta.info().flags, keystow::INFO_FLAG_PROVISIONED | keystow::INFO_FLAG_REPLAY_PROTECTED);
            ta.seal_ok(text_bytes("x"));
            // The second outage thus meets a device that has been provisioned, used and zeroized,
            // not an empty directory.
            ASSERT_EQ(ta.command(SealingTaCommand::Zeroize), TEEC_SUCCESS);
        }

        rpmb.attached = outage.attached;
        rpmb.set_available(outage.available);
        EXPECT_EQ(start(dir, rpmb).open_result(), TEE_ERROR_STORAGE_NOT_AVAILABLE);
        // Looks for the counters file alone, since the run above may have left the folder itself
        // behind.
        EXPECT_FALSE(fs::exists(object_file(dir, SEALING_COUNTERS_COPY_0)));
    }
}

// A device whose counters went to private storage before the TA was built with the setting.
TEST(RequireRpmbTest, CountersInPrivateStorageAreNotTaken)
{
    TempDir dir;
    ReplayProtected rpmb(dir);
    const TEE_UUID uuid = SEALING_TA_UUID_INIT;
    // Same key seed as environment()'s default and same UUID, so the TA can decrypt the objects
    // planted here.
    auto store = emu::internal_api::ObjectStore::open(dir.path(), hardware_key(1), uuid);
    ASSERT_TRUE(store);
    auto id = [](std::string_view text) {
        return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    Bytes device(SEALING_DEVICE_SIZE, 0), counters(SEALING_COUNTERS_SIZE, 0);
    device[0] = counters[0] = SEALING_OBJECT_VERSION;
    counters[SEALING_COUNTERS_RESERVED_OFFSET + 7] = 1;
    ASSERT_EQ((*store)->write(id(SEALING_DEVICE_OBJECT), device, false), TEE_SUCCESS);
    for (std::string_view name :
         {SEALING_COUNTERS_COPY_0, SEALING_COUNTERS_COPY_1, SEALING_LEGACY_COUNTERS_OBJECT})
        ASSERT_EQ((*store)->write(id(name), counters, false), TEE_SUCCESS);

    // Replay-protected storage is attached and working here, so the refusal comes from the planted
    // objects, not from an outage.
    EXPECT_EQ(start(dir, rpmb).open_result(), TEE_ERROR_STORAGE_NOT_AVAILABLE);
    // The old counters must not be copied across either.
    EXPECT_FALSE(fs::exists(rpmb.object_file(SEALING_COUNTERS_COPY_0)));
}

} // namespace
} // namespace sealing_test

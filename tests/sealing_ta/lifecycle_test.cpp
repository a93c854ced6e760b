// The key's life: provision, rotate, zeroize, restarts, and the counter across all of them.
#include "sealing_ta_fixture.h"

#include <sealing_objects.h>

#include <limits>

namespace sealing_test {
namespace {

// Follows one key through provision, rotate, zeroize and restart, and checks which blobs still
// open and which counters come next. SetUp leaves a provisioned TA; restart() closes it and opens
// it again on the same directory, so whatever survives was in storage. The tests hold to two
// rules: counters only rise, and a blob whose counter lies below seal_floor stays void even if a
// key is present.
class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ta = open_ta(environment(dir));
        ASSERT_TRUE(ta);
        ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
    }
    void restart()
    {
        // The old session must go first. With the assignment alone, the new one would be opened
        // while the old was still alive, because the right-hand side is evaluated before the old
        // pointer is released.
        ta.reset();
        ta = open_ta(environment(dir));
        ASSERT_TRUE(ta);
    }
    TempDir dir;
    std::unique_ptr<Session> ta;
};

TEST_F(LifecycleTest, ProvisionNeverReplacesAKey)
{
    Bytes blob = ta->seal_ok(text_bytes("precious"));
    EXPECT_EQ(ta->command(SealingTaCommand::Provision), TEEC_ERROR_ACCESS_CONFLICT);
    restart();
    // Asked again after a restart, so the refusal has to rest on the stored key and not on a flag
    // in memory.
    EXPECT_EQ(ta->command(SealingTaCommand::Provision), TEEC_ERROR_ACCESS_CONFLICT);
    Outcome opened = ta->unseal(blob);
    EXPECT_EQ(opened.result, TEEC_SUCCESS);
    EXPECT_EQ(opened.bytes, text_bytes("precious"));
}

TEST_F(LifecycleTest, RotateVoidsEveryEarlierBlob)
{
    Bytes first = ta->seal_ok(text_bytes("one"));
    Bytes second = ta->seal_ok(text_bytes("two"));
    ASSERT_EQ(ta->command(SealingTaCommand::Rotate), TEEC_SUCCESS);
    Info info = ta->info();
    EXPECT_TRUE(info.provisioned());
    // If the second blob has counter 2, the floor becomes 3 and the next seal takes exactly 3.
    // Until then accepted lies below the floor, so no counter is in range.
    EXPECT_EQ(info.seal_floor, blob_counter(second) + 1);
    EXPECT_LT(info.accepted, info.seal_floor) << "nothing is accepted until the next seal";
    // The device still has a key, so a voided blob is reported as not found; a bad state would
    // mean that there is no key.
    EXPECT_EQ(ta->unseal(first).result, TEEC_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(ta->unseal(second).result, TEEC_ERROR_ITEM_NOT_FOUND);

    Bytes third = ta->seal_ok(text_bytes("three"));
    EXPECT_EQ(blob_counter(third), info.seal_floor);
    EXPECT_EQ(ta->unseal(third).bytes, text_bytes("three"));
    restart();
    EXPECT_EQ(ta->unseal(second).result, TEEC_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(ta->unseal(third).bytes, text_bytes("three"));
    EXPECT_EQ(ta->info().seal_floor, info.seal_floor);
}

TEST_F(LifecycleTest, ZeroizeDeletesTheKeyAndVoidsEveryBlobSealedBefore)
{
    Bytes old_blob = ta->seal_ok(text_bytes("old"));
    ASSERT_EQ(ta->command(SealingTaCommand::Rotate), TEEC_SUCCESS); // floor > 0 now
    uint64_t last = blob_counter(ta->seal_ok(text_bytes("last")));
    ASSERT_EQ(ta->command(SealingTaCommand::Zeroize), TEEC_SUCCESS);

    Info info = ta->info();
    EXPECT_FALSE(info.provisioned());
    // Only a lower bound: the floor may lie further up than the last counter plus one.
    EXPECT_GT(info.seal_floor, last) << "the watermark stays above every counter issued";
    // The missing key decides the answer here. Once a new key exists, the same blob is refused as
    // not found instead.
    EXPECT_EQ(ta->unseal(old_blob).result, TEEC_ERROR_BAD_STATE);
    EXPECT_EQ(ta->command(SealingTaCommand::Zeroize), TEEC_SUCCESS);
    restart();
    EXPECT_FALSE(ta->info().provisioned());
    EXPECT_GT(ta->info().seal_floor, last);

    ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
    Bytes fresh = ta->seal_ok(text_bytes("new"));
    EXPECT_GT(blob_counter(fresh), last) << "a counter is never issued twice";
    EXPECT_EQ(ta->unseal(fresh).bytes, text_bytes("new"));
    EXPECT_EQ(ta->unseal(old_blob).result, TEEC_ERROR_ITEM_NOT_FOUND);
}

// Private storage can be put back from an older copy (REE FS without RPMB anchoring, the
// emulator's state directory): a root key object that zeroize deleted comes back that way,
// but the watermark beside the counters keeps its blobs void.
TEST_F(LifecycleTest, ZeroizedKeyRestoredFromACopyHonoursNoBlob)
{
    ta->seal_ok(text_bytes("before rotate"));
    ASSERT_EQ(ta->command(SealingTaCommand::Rotate), TEEC_SUCCESS);
    Bytes blob = ta->seal_ok(text_bytes("under the key that zeroize deletes"));
    // provision made the key in the first key object, rotate in the second.
    const auto key_file = object_file(dir, SEALING_ROOT_KEY_COPY_1);
    // Must be read before zeroize, which deletes the file.
    const std::string copy = testsupport::read_file(key_file.string());
    ASSERT_FALSE(copy.empty());
    ASSERT_EQ(ta->command(SealingTaCommand::Zeroize), TEEC_SUCCESS);

    // Closed before the file is put back, so the key is picked up by a fresh load. The reset
    // inside restart() then finds nothing to close.
    ta.reset();
    testsupport::write_file(key_file.string(), copy);
    restart();
    EXPECT_TRUE(ta->info().provisioned()) << "the copy is a valid key object";
    EXPECT_GT(ta->info().seal_floor, blob_counter(blob));
    // The key is back, so this refusal comes from the floor and not from a missing key.
    EXPECT_EQ(ta->unseal(blob).result, TEEC_ERROR_ITEM_NOT_FOUND);
}

TEST_F(LifecycleTest, RestartKeepsKeyAndContinuesAboveTheLastCounter)
{
    std::vector<std::pair<Bytes, Bytes>> sealed; // plaintext, blob
    uint64_t last = 0;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5; ++i) {
            Bytes plaintext = text_bytes("round " + std::to_string(round) + " item " + std::to_string(i));
            Bytes blob = ta->seal_ok(plaintext);
            // Strictly greater, but not necessarily by one: the test allows counters to be skipped
            // across a restart.
            EXPECT_GT(blob_counter(blob), last);
            last = blob_counter(blob);
            sealed.emplace_back(plaintext, blob);
        }
        Info before = ta->info();
        restart();
        Info after = ta->info();
        EXPECT_TRUE(after.provisioned());
        EXPECT_EQ(after.dev_tag, before.dev_tag);
        EXPECT_GE(after.accepted, last);
        // Blobs of all earlier rounds are opened again, 5, then 10, then 15, so each restart is
        // checked against everything sealed so far.
        for (const auto& [plaintext, blob] : sealed)
            EXPECT_EQ(ta->unseal(blob).bytes, plaintext);
    }
    EXPECT_GT(blob_counter(ta->seal_ok(text_bytes("after"))), last);
}

TEST_F(LifecycleTest, ExhaustedCounterRefusesToSeal)
{
    ta.reset();
    // A device whose stored counter is one short of the end.
    constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
    {
        // This block closes the store before restart() opens the TA on the same directory. The key
        // made in SetUp stays; only the counter is planted.
        const TEE_UUID uuid = SEALING_TA_UUID_INIT;
        auto store = emu::internal_api::ObjectStore::open(dir.path(), hardware_key(1), uuid);
        ASSERT_TRUE(store);
        Bytes counters(SEALING_COUNTERS_SIZE, 0);
        counters[0] = SEALING_OBJECT_VERSION;
        // Stored big-endian: i = 0 shifts by 56 and gives the top byte, i = 7 shifts by 0 and
        // gives the lowest. MAX - 1 becomes seven bytes of 0xFF and then 0xFE.
        for (int i = 0; i < 8; ++i)
            counters[SEALING_COUNTERS_RESERVED_OFFSET + i] = static_cast<uint8_t>((MAX - 1) >> (56 - 8 * i));
        // As the TA's first release stored them: the TA takes the larger of what it finds.
        std::string_view id = SEALING_LEGACY_COUNTERS_OBJECT;
        ASSERT_EQ((*store)->write({reinterpret_cast<const uint8_t*>(id.data()), id.size()}, counters, true),
                  TEE_SUCCESS);
    }
    restart();

    Bytes blob = ta->seal_ok(text_bytes("the last one"));
    // The planted value is the next counter to issue, so one seal succeeds with it. MAX itself is
    // never handed out.
    EXPECT_EQ(blob_counter(blob), MAX - 1);
    EXPECT_EQ(ta->unseal(blob).bytes, text_bytes("the last one"));
    EXPECT_EQ(ta->seal(text_bytes("one too many")).result, TEEC_ERROR_BAD_STATE);
    restart();
    // The refusal must outlast a restart; a counter that wrapped would start again at low values.
    EXPECT_EQ(ta->seal(text_bytes("one too many")).result, TEEC_ERROR_BAD_STATE);
    EXPECT_EQ(ta->unseal(blob).bytes, text_bytes("the last one"));
    // Neither refused seal moved the accepted counter, and the last blob remains readable.
    EXPECT_EQ(ta->info().accepted, MAX - 1);
}

} // namespace
} // namespace sealing_test

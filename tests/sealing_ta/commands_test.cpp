// The command protocol: parameter checks, commands without a key, the self-test, and
// sessions on several threads.
#include "sealing_ta_fixture.h"

#include <base/read_whole_file.h>
#include <sealing_objects.h>

#include <set>
#include <thread>

namespace sealing_test {
namespace {

// Runs the sealing TA's commands in process and checks each answer code, reply size and side
// effect. SetUp opens the TA on an empty directory without a key, so a test that needs one
// provisions first. Several tests take the raw info reply before an action and compare it
// afterwards, which exposes a change that the result code alone would hide. The members are
// destroyed in reverse order, so the session closes before its directory goes.
class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ta = open_ta(environment(dir));
        ASSERT_TRUE(ta);
    }
    TempDir dir;
    std::unique_ptr<Session> ta;
};

TEST_F(CommandsTest, DescriptorNamesTheTa)
{
    const emu::TaDescriptor& d = ta->descriptor();
    EXPECT_EQ(d.name, "sealing");
    const TEEC_UUID sealing = SEALING_TA_UUID_INIT;
    // Compared field by field because the C struct has no equality operator.
    EXPECT_EQ(d.uuid.timeLow, sealing.timeLow);
    EXPECT_EQ(d.uuid.timeMid, sealing.timeMid);
    EXPECT_EQ(d.uuid.timeHiAndVersion, sealing.timeHiAndVersion);
    EXPECT_TRUE(std::equal(std::begin(sealing.clockSeqAndNode), std::end(sealing.clockSeqAndNode),
                           d.uuid.clockSeqAndNode));
}

TEST_F(CommandsTest, WrongParameterTypesAreRefused)
{
    // With a key present, a refusal below cannot come from its absence: without one, seal, unseal
    // and rotate answer TEEC_ERROR_BAD_STATE.
    ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
    constexpr uint32_t INOUT = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INOUT, 0, 0, 0);
    constexpr uint32_t VALUE = TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, 0, 0, 0);
    // The first two slots are what seal and unseal expect; only the third is wrong. A check that
    // stopped after two slots would let this through.
    constexpr uint32_t EXTRA =
        TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_VALUE_INPUT, 0);
    static const struct {
        SealingTaCommand command;
        uint32_t types;
    } cases[] = {
        {SealingTaCommand::Info, NO_PARAMS},       {SealingTaCommand::Info, INOUT},
        {SealingTaCommand::Info, INPUT_TO_OUTPUT}, {SealingTaCommand::Provision, VALUE},
        {SealingTaCommand::Seal, OUTPUT_ONLY},     {SealingTaCommand::Seal, EXTRA},
        {SealingTaCommand::Unseal, NO_PARAMS},     {SealingTaCommand::Unseal, EXTRA},
        {SealingTaCommand::Rotate, OUTPUT_ONLY},   {SealingTaCommand::Zeroize, VALUE},
        {SealingTaCommand::SelfTest, NO_PARAMS},   {SealingTaCommand::SelfTest, INOUT},
    };
    Info before = ta->info();
    for (const auto& c : cases) {
        // Built anew for each case, so nothing one call leaves in the buffers reaches the next.
        emu::TaParams params{};
        params[0].memory.assign(64, 0);
        params[1].memory.assign(64, 0);
        EXPECT_EQ(ta->invoke(static_cast<uint32_t>(c.command), c.types, params), TEEC_ERROR_BAD_PARAMETERS)
            << "command " << static_cast<uint32_t>(c.command) << " types " << c.types;
    }
    // Nothing happened: no rotate, no zeroize, no counter spent.
    EXPECT_EQ(ta->info().raw, before.raw);
}

TEST_F(CommandsTest, OutputSizesMustBeExact)
{
    ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
    Bytes plaintext = text_bytes("four");
    Bytes blob = ta->seal_ok(plaintext);
    // Each command is tried below and above its one accepted size. Too small reports the size
    // needed, too large reports 0. A 4-byte plaintext seals to 56 bytes, 52 of them overhead, so
    // seal is tried with 55 and 57, and unseal of that blob with 3 and 5.
    static const struct {
        SealingTaCommand command;
        bool with_blob_input; // otherwise the plaintext (seal) or no input
        size_t output_size;
        TEEC_Result expected;
        uint64_t reported_size;
    } cases[] = {
        {SealingTaCommand::Info, false, 31, TEEC_ERROR_SHORT_BUFFER, 32},
        {SealingTaCommand::Info, false, 33, TEEC_ERROR_BAD_PARAMETERS, 0},
        {SealingTaCommand::SelfTest, false, 0, TEEC_ERROR_SHORT_BUFFER, 8},
        {SealingTaCommand::SelfTest, false, 9, TEEC_ERROR_BAD_PARAMETERS, 0},
        {SealingTaCommand::Seal, false, 55, TEEC_ERROR_SHORT_BUFFER, 56},
        {SealingTaCommand::Seal, false, 57, TEEC_ERROR_BAD_PARAMETERS, 0},
        {SealingTaCommand::Unseal, true, 3, TEEC_ERROR_SHORT_BUFFER, 4},
        {SealingTaCommand::Unseal, true, 5, TEEC_ERROR_BAD_PARAMETERS, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "command " << static_cast<uint32_t>(c.command) << " output " << c.output_size);
        // Seal and unseal read an input buffer; info and the self-test have an output only, so
        // their parameter types differ too. Wrong types would be refused before the size mattered.
        bool has_input = c.command == SealingTaCommand::Seal || c.with_blob_input;
        const Bytes* input = c.with_blob_input ? &blob : &plaintext;
        Outcome o = ta->call(c.command, has_input ? INPUT_TO_OUTPUT : OUTPUT_ONLY,
                             has_input ? input : nullptr, c.output_size);
        EXPECT_EQ(o.result, c.expected);
        EXPECT_EQ(o.size, c.reported_size);
    }
    // A refused seal spends no counter.
    EXPECT_EQ(ta->info().accepted, blob_counter(blob));
}

TEST_F(CommandsTest, UnknownCommandsAreNotSupported)
{
    // Sent without a key, yet the answer must be that the command is unknown, not that the state
    // is bad.
    for (uint32_t command : {0x02u, 0x12u, 0x21u, 0xEFu, 0xF1u, 0xFFFFFFFFu}) {
        emu::TaParams params{};
        EXPECT_EQ(ta->invoke(command, NO_PARAMS, params), TEEC_ERROR_NOT_SUPPORTED) << command;
    }
}

TEST_F(CommandsTest, WithoutAKey)
{
    Info info = ta->info();
    EXPECT_EQ(info.raw[0], 1);
    EXPECT_EQ(info.raw[1], 0);
    EXPECT_FALSE(info.provisioned());
    EXPECT_EQ(info.seal_floor, 0u);
    EXPECT_EQ(info.accepted, 0u);

    EXPECT_EQ(ta->seal(text_bytes("x")).result, TEEC_ERROR_BAD_STATE);
    // 60 bytes is the length of a blob holding 8 bytes of plaintext (52 + 8), so the missing key
    // is the reason for the refusal, not a blob too short to parse.
    EXPECT_EQ(ta->unseal(Bytes(60, 0)).result, TEEC_ERROR_BAD_STATE);
    EXPECT_EQ(ta->command(SealingTaCommand::Rotate), TEEC_ERROR_BAD_STATE);
    EXPECT_EQ(ta->command(SealingTaCommand::Zeroize), TEEC_SUCCESS); // idempotent
    EXPECT_EQ(ta->info().raw, info.raw);
    // Neither copy of the key object may appear: no command above creates a key as a side effect.
    for (std::string_view key_object : {SEALING_ROOT_KEY_COPY_0, SEALING_ROOT_KEY_COPY_1})
        EXPECT_FALSE(std::filesystem::exists(object_file(dir, key_object)));
}

TEST_F(CommandsTest, InfoReplyLayout)
{
    ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
    ta->seal_ok(text_bytes("a"));
    Info info = ta->info();
    EXPECT_EQ(info.flags, 0x0001);
    // The first seal on a fresh device takes counter 1; 0 is what info reports before any seal.
    EXPECT_EQ(info.accepted, 1u);
    // The last 4 of the 32 reply bytes must be zero.
    EXPECT_EQ(Bytes(info.raw.begin() + 28, info.raw.end()), Bytes(4, 0));
    // A device names itself once: the same tag on every load, another on a fresh device.
    ta.reset();
    // The first session is already closed, so the tag has to come from something that outlasts it.
    auto again = open_ta(environment(dir));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->info().dev_tag, info.dev_tag);
    TempDir other_device_dir;
    auto other = open_ta(environment(other_device_dir));
    ASSERT_TRUE(other);
    EXPECT_NE(other->info().dev_tag, info.dev_tag);
}

TEST_F(CommandsTest, SelfTestPassesAndLeavesTheDeviceAlone)
{
    // The reply is a 64-bit big-endian mask. Comparing it with the whole pass mask means one
    // failed check is enough to fail the test.
    auto run = [&] {
        Outcome o = ta->call(SealingTaCommand::SelfTest, OUTPUT_ONLY, nullptr, 8);
        EXPECT_EQ(o.result, TEEC_SUCCESS);
        EXPECT_EQ(o.size, 8u);
        return base::load_be64(o.bytes);
    };
    Info before = ta->info();
    EXPECT_EQ(run(), keystow::SELFTEST_PASS_MASK) << "without a key";
    EXPECT_EQ(ta->info().raw, before.raw);

    ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
    Bytes blob = ta->seal_ok(text_bytes("kept"));
    // Reads the stored counter objects themselves, since the info reply need not show everything
    // written there. A file that cannot be read counts as empty.
    auto read_counters = [&] {
        std::vector<Bytes> copies;
        for (std::string_view copy : {SEALING_COUNTERS_COPY_0, SEALING_COUNTERS_COPY_1}) {
            copies.push_back(
                base::read_whole_file<Bytes>(object_file(dir, copy), SIZE_MAX).value_or(Bytes{}));
        }
        return copies;
    };
    const std::vector<Bytes> stored = read_counters();
    // Without this, two unreadable files would compare equal later and prove nothing.
    ASSERT_FALSE(stored[0].empty());
    before = ta->info();
    EXPECT_EQ(run(), keystow::SELFTEST_PASS_MASK) << "with a key";
    EXPECT_EQ(ta->info().raw, before.raw);
    EXPECT_EQ(read_counters(), stored);
    EXPECT_EQ(ta->unseal(blob).result, TEEC_SUCCESS);
}

TEST_F(CommandsTest, ConcurrentSessionsNeverShareACounter)
{
    ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
    constexpr int THREADS = 4;
    constexpr int SEALS = 150; // crosses reservation blocks while the others seal
    // Both vectors get their full size before the threads start, and each thread writes only to
    // its own element, so no lock is needed.
    std::vector<std::vector<uint64_t>> counters(THREADS);
    std::vector<int> failures(THREADS, 0);
    {
        // The jthreads join when this block ends. The results must not be read before that.
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t] {
                Session session(ta->descriptor());
                // Length and fill byte both depend on the thread: thread 0 seals one byte of 0,
                // thread 3 four bytes of 3. Data mixed up between sessions therefore shows as a
                // wrong plaintext.
                Bytes plaintext(static_cast<size_t>(t + 1), static_cast<uint8_t>(t));
                for (int i = 0; i < SEALS; ++i) {
                    Outcome sealed = session.seal(plaintext);
                    Outcome opened = session.unseal(sealed.bytes);
                    if (sealed.result != TEEC_SUCCESS || opened.bytes != plaintext)
                        ++failures[t];
                    else
                        counters[t].push_back(blob_counter(sealed.bytes));
                }
            });
    }
    std::set<uint64_t> all;
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        all.insert(counters[t].begin(), counters[t].end());
    }
    // The set drops repeats: 4 threads with 150 seals each must leave 600 values, and one counter
    // issued twice would leave 599. Gaps between counters are not checked.
    EXPECT_EQ(all.size(), size_t{THREADS * SEALS});
    // The set is sorted, so its last element is the highest counter issued, whichever thread got
    // it.
    EXPECT_EQ(ta->info().accepted, *all.rbegin());
}

} // namespace
} // namespace sealing_test

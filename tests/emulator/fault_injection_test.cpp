// The real keystow-teed driven by fault plans, reached through the real library: every
// failure a client must handle can be produced on demand, with any code and origin.
#include "emulator_fixtures.h"
#include <base/uuid_text.h>

#include <counter_ta_protocol.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace emutest;
using testsupport::SecureWorld;

constexpr const char* COUNTER = COUNTER_TA_UUID_TEXT;
// A successful invoke reports the TA as its origin, while a successful open reports the TEE, so
// this constant fits invokes only.
constexpr ResultAndOrigin SUCCESS_FROM_TA{TEEC_SUCCESS, TEEC_ORIGIN_TRUSTED_APP};
constexpr ResultAndOrigin DEAD{TEEC_ERROR_TARGET_DEAD, TEEC_ORIGIN_TEE};
constexpr ResultAndOrigin BROKEN{TEEC_ERROR_COMMUNICATION, TEEC_ORIGIN_COMMS};

// Ends the rule with a newline, so that several can be joined with + into one plan.
std::string rule(const std::string& text)
{
    return std::string(text) + "\n";
}

// A daemon with `plan` and a context on it.
struct PlannedWorld {
    // `world` must stay declared before `env`, whose initializer asks the running daemon for its
    // variables. On the way out the environment is restored first and the daemon goes after it.
    SecureWorld world;
    ScopedEnv env{world.env()};
    explicit PlannedWorld(const std::string& plan) : world(SecureWorld::Options{plan, ""}) {}
};

TEST(CounterTa, IncrementsThroughTheRealDaemon)
{
    PlannedWorld planned("");
    ClientContext context;
    ASSERT_EQ(context.result, TEEC_SUCCESS);
    ClientSession counter(context, counter_uuid());
    ASSERT_EQ(counter.result, TEEC_SUCCESS);
    EXPECT_EQ(counter.origin, uint32_t{TEEC_ORIGIN_TEE});

    uint32_t value = 41, b = 7;
    EXPECT_EQ(increment(counter, value, b), SUCCESS_FROM_TA);
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(b, 7u);
    value = 0xFFFFFFFF;
    EXPECT_EQ(increment(counter, value, b), SUCCESS_FROM_TA);
    EXPECT_EQ(value, 0u) << "wraps";

    // The origin shows that the TA itself rejects the wrong types and, below, the unknown command.
    // Neither is turned away earlier by the library or the daemon.
    TEEC_Operation wrong = operation_of(TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_NONE, TEEC_NONE, TEEC_NONE));
    EXPECT_EQ(invoke(counter, 0, &wrong),
              (ResultAndOrigin{TEEC_ERROR_BAD_PARAMETERS, TEEC_ORIGIN_TRUSTED_APP}));
    EXPECT_EQ(invoke(counter, 1, nullptr),
              (ResultAndOrigin{TEEC_ERROR_NOT_SUPPORTED, TEEC_ORIGIN_TRUSTED_APP}));

    // The four invokes are the two increments and the two rejected calls, so failures are traced
    // as well. Session and context are still open here, so no closing calls appear.
    EXPECT_EQ(planned.world.trace_calls(),
              (std::vector<std::string>{"TEEC_InitializeContext", "TEEC_OpenSession", "TEEC_InvokeCommand",
                                        "TEEC_InvokeCommand", "TEEC_InvokeCommand", "TEEC_InvokeCommand"}));
}

TEST(SecureWorldReach, NoDaemonIsItemNotFoundAndStillTraced)
{
    testsupport::TempDir dir;
    testsupport::Env env = testsupport::no_secure_world_env();
    env.emplace_back("KEYSTOW_TEE_TRACE", dir.file("trace"));
    ScopedEnv scoped(env);
    ClientContext context;
    EXPECT_EQ(context.result, TEEC_ERROR_ITEM_NOT_FOUND);
    // The whole file is compared, so the failed initialization must leave exactly one line.
    EXPECT_EQ(testsupport::read_file(dir.file("trace")), "TEEC_InitializeContext result=0xffff0008\n");
}

TEST(SecureWorldReach, ADaemonThatGoesAwayBreaksSessionsButNotTheCaller)
{
    PlannedWorld planned("");
    ClientContext context;
    ClientSession counter(context, counter_uuid());
    ASSERT_EQ(counter.result, TEEC_SUCCESS);
    // Stopped while the session is open. The context was made earlier, so both the old session and
    // a new open report a communication error, not the ITEM_NOT_FOUND that a fresh context gets
    // when there is no daemon.
    planned.world.stop();
    uint32_t value = 1, b = 0;
    EXPECT_EQ(increment(counter, value, b), BROKEN);
    ClientSession late(context, counter_uuid());
    EXPECT_EQ(late.result, TEEC_ERROR_COMMUNICATION);
    EXPECT_EQ(late.origin, uint32_t{TEEC_ORIGIN_COMMS});
    // Closing and finalizing against a dead daemon must simply work (the destructors).
}

TEST(FaultInjection, InitFailsWithThePlannedCode)
{
    // Only the second initialization matches, so the first and third succeed around it, which
    // shows that the rule is counted and does not linger.
    PlannedWorld planned(rule("init nth=2 fail 0xFFFF000C"));
    std::vector<TEEC_Result> results;
    for (int i = 0; i < 3; ++i)
        results.push_back(ClientContext().result);
    EXPECT_EQ(results, (std::vector<TEEC_Result>{TEEC_SUCCESS, TEEC_ERROR_OUT_OF_MEMORY, TEEC_SUCCESS}));
}

TEST(FaultInjection, OpenFailsWithAnyCodeAndOrigin)
{
    // Each rule matches one open of the counter TA by its count, and the fourth open has no rule
    // and reaches the TA. The code 0x12345678 and origin 9 have no meaning in the client API,
    // which shows that the numbers pass through unchanged.
    PlannedWorld planned(rule(std::string("open ") + COUNTER + " nth=1 fail 0xFFFF0001 origin=0") +
                         rule(std::string("open ") + COUNTER + " nth=2 fail 0x12345678 origin=9") +
                         rule(std::string("open ") + COUNTER + " nth=3 hangup") +
                         // A TA that is not there can be made to open, or to fail as it likes.
                         rule("open 11111111-2222-3333-4444-555555555555 fail 0xFFFF3024 origin=3"));
    ClientContext context;
    ASSERT_EQ(context.result, TEEC_SUCCESS);
    const ResultAndOrigin expected[] = {
        {0xFFFF0001, 0}, {0x12345678, 9}, BROKEN, {TEEC_SUCCESS, TEEC_ORIGIN_TEE}};
    for (const ResultAndOrigin& want : expected) {
        ClientSession session(context, counter_uuid());
        EXPECT_EQ((ResultAndOrigin{session.result, session.origin}), want);
    }
    ClientSession absent(context, *base::parse_uuid_as<TEEC_UUID>("11111111-2222-3333-4444-555555555555"));
    // DEAD is the planned pair spelled with names: 0xFFFF3024 is TEEC_ERROR_TARGET_DEAD and 3 is
    // TEEC_ORIGIN_TEE.
    EXPECT_EQ((ResultAndOrigin{absent.result, absent.origin}), DEAD);
}

TEST(FaultInjection, InvokeFailsWithAnyCodeAndOrigin)
{
    PlannedWorld planned(rule(std::string("invoke ") + COUNTER + " 0 nth=1 fail 0xFFFF0010 origin=0") +
                         rule(std::string("invoke ") + COUNTER + " 0 nth=2 fail 0xFFFF000F origin=9") +
                         rule(std::string("invoke ") + COUNTER + " 0 nth=3 fail 7 origin=0x80000000"));
    ClientContext context;
    ClientSession counter(context, counter_uuid());
    ASSERT_EQ(counter.result, TEEC_SUCCESS);
    const ResultAndOrigin expected[] = {{0xFFFF0010, 0}, {0xFFFF000F, 9}, {7, 0x80000000}, SUCCESS_FROM_TA};
    for (const ResultAndOrigin& want : expected) {
        uint32_t value = 5, b = 0;
        EXPECT_EQ(increment(counter, value, b), want);
        // Only the fourth call, which no rule matches, reaches the TA and turns 5 into 6.
        EXPECT_EQ(value, want == SUCCESS_FROM_TA ? 6u : 5u) << "a failed call leaves the operation alone";
    }
}

TEST(FaultInjection, ReplyCarriesChosenValuesBytesAndSizes)
{
    // The TA does not run, so any parameter types go; memory not given stays zero.
    PlannedWorld planned(
        rule(std::string("invoke ") + COUNTER + " 0x10 reply a0=0xAABBCCDD b0=9 mem1=0102030405 mem2=ff") +
        rule(std::string("invoke ") + COUNTER +
             " 0x11 reply result=0xFFFF0010 origin=0 size1=100 mem1=01020304050607"));
    ClientContext context;
    ClientSession session(context, counter_uuid());
    ASSERT_EQ(session.result, TEEC_SUCCESS);

    uint8_t out1[8], out2[4];
    // Filled with 0xEE so that bytes the reply did not write can be told from zeros it did write.
    std::memset(out1, 0xEE, sizeof out1);
    std::memset(out2, 0xEE, sizeof out2);
    TEEC_Operation op = operation_of(TEEC_PARAM_TYPES(TEEC_VALUE_OUTPUT, TEEC_MEMREF_TEMP_OUTPUT,
                                                      TEEC_MEMREF_TEMP_INOUT, TEEC_MEMREF_TEMP_OUTPUT));
    uint8_t out3[3] = {0xEE, 0xEE, 0xEE};
    op.params[1].tmpref = {out1, sizeof out1};
    op.params[2].tmpref = {out2, sizeof out2};
    op.params[3].tmpref = {out3, sizeof out3};
    EXPECT_EQ(invoke(session, 0x10, &op), SUCCESS_FROM_TA);
    EXPECT_EQ(op.params[0].value.a, 0xAABBCCDDu);
    EXPECT_EQ(op.params[0].value.b, 9u);
    // The rule gives no size for this slot, so the size is the number of bytes given, five. The
    // sixth byte of the buffer must still be 0xEE.
    EXPECT_EQ(op.params[1].tmpref.size, 5u);
    EXPECT_EQ(std::vector<uint8_t>(out1, out1 + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0xEE}));
    EXPECT_EQ(op.params[2].tmpref.size, 1u);
    EXPECT_EQ(out2[0], 0xFF);
    EXPECT_EQ(op.params[3].tmpref.size, 3u) << "no bytes given: the client's size";
    EXPECT_EQ(std::vector<uint8_t>(out3, out3 + 3), (std::vector<uint8_t>{0, 0, 0}));

    // A reported size beyond the buffer: the bytes that fit, and the size as reported.
    std::memset(out1, 0xEE, sizeof out1);
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_NONE, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE);
    // The rule supplies seven bytes and reports a size of 100, but the buffer is declared as four.
    // Four bytes arrive, the fifth keeps its filling, and the size comes back as 100.
    op.params[1].tmpref = {out1, 4};
    EXPECT_EQ(invoke(session, 0x11, &op), (ResultAndOrigin{TEEC_ERROR_SHORT_BUFFER, 0}));
    EXPECT_EQ(op.params[1].tmpref.size, 100u);
    EXPECT_EQ(std::vector<uint8_t>(out1, out1 + 5), (std::vector<uint8_t>{1, 2, 3, 4, 0xEE}));
}

TEST(FaultInjection, PatchOverwritesTheRealTasReply)
{
    // Unlike a reply rule, a patch lets the TA run and then replaces only the named fields: `a`
    // still goes from 10 to 11 while `b` becomes 77.
    PlannedWorld planned(
        rule(std::string("invoke ") + COUNTER + " 0 nth=1 patch b0=77") +
        rule(std::string("invoke ") + COUNTER + " 0 nth=2 patch result=0xFFFF0000 origin=9"));
    ClientContext context;
    ClientSession counter(context, counter_uuid());
    uint32_t value = 10, b = 1;
    EXPECT_EQ(increment(counter, value, b), SUCCESS_FROM_TA);
    EXPECT_EQ(value, 11u) << "the TA ran";
    EXPECT_EQ(b, 77u);
    EXPECT_EQ(increment(counter, value, b), (ResultAndOrigin{TEEC_ERROR_GENERIC, 9}));
    // The values still come back with the patched error, so 11 became 12. After a fail rule they
    // would have stayed as they were.
    EXPECT_EQ(value, 12u);
}

TEST(FaultInjection, DieKillsTheSessionForGood)
{
    PlannedWorld planned(rule(std::string("invoke ") + COUNTER + " 0 nth=2 die"));
    ClientContext context;
    ClientSession counter(context, counter_uuid());
    ClientSession bystander(context, counter_uuid());
    uint32_t value = 0, b = 0;
    EXPECT_EQ(increment(counter, value, b), SUCCESS_FROM_TA);
    EXPECT_EQ(increment(counter, value, b), DEAD);
    // The rule names only the second invoke, so this third answer comes from the dead session, not
    // from the plan. The next call has a command that no rule mentions and is answered the same
    // way.
    EXPECT_EQ(increment(counter, value, b), DEAD) << "later calls on the session";
    EXPECT_EQ(invoke(counter, 5, nullptr), DEAD) << "whatever the command";
    // Another session of the same TA, opened before the death, still works, so the loss is limited
    // to one session.
    EXPECT_EQ(increment(bystander, value, b), SUCCESS_FROM_TA);
}

TEST(FaultInjection, HangupBreaksTheChannel)
{
    PlannedWorld planned(rule(std::string("invoke ") + COUNTER + " 0 nth=1 hangup"));
    ClientContext context;
    ClientSession counter(context, counter_uuid());
    uint32_t value = 0, b = 0;
    EXPECT_EQ(increment(counter, value, b), BROKEN);
    // The rule covers only the first invoke, so this failure comes from the lost connection
    // itself.
    EXPECT_EQ(increment(counter, value, b), BROKEN) << "the session's channel is gone";
    // A new session on the same context works again: the daemon is still running and only the old
    // session's channel was lost.
    ClientSession fresh(context, counter_uuid());
    EXPECT_EQ(increment(fresh, value, b), SUCCESS_FROM_TA);
}

} // namespace

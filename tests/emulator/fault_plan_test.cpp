// The fault plan's language and its counting; what the rules do to real calls is tested in
// fault_injection_test.cpp through the daemon.
#include "fault_plan.h"
#include "invoke_codec.h"
#include "planned_faults.h"
#include <base/uuid_text.h>
#include <counter_ta_protocol.h>

#include <gtest/gtest.h>

namespace {

using emu::daemon::FaultPlan;
using emu::daemon::RuleAction;

constexpr const char* UUID_TEXT = COUNTER_TA_UUID_TEXT;

TEEC_UUID uuid()
{
    return *base::parse_uuid_as<TEEC_UUID>(UUID_TEXT);
}

FaultPlan parsed(const std::string& text)
{
    auto plan = FaultPlan::parse(text);
    EXPECT_TRUE(plan) << plan.error();
    // An empty plan is returned after a parse failure, so the test goes on to report its
    // mismatches without dereferencing an error.
    return plan ? std::move(*plan) : FaultPlan();
}

TEST(FaultPlan, ParsesEveryRuleKind)
{
    FaultPlan plan = parsed(R"(# comment line

init fail 0xFFFF0001
open 0F9C2B1A-7C1E-4D7E-9A4B-3F5C8D2E6A10 fail 0xFFFF000F origin=0   # upper case UUID
open 0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10 nth=2 hangup
invoke 0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10 0x10 fail 4294901760 origin=9
invoke 0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10 1 reply result=0 origin=4 a0=1 b3=2 mem1=00ff size1=99
invoke 0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10 2 patch mem2@3=AbCd size0=0x10
invoke 0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10 3 nth=7 die
invoke 0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10 4 hangup
)");
    ASSERT_EQ(plan.size(), 8u);

    // Matches although the plan spells this UUID in upper case. It is the first open, so the nth=2
    // hangup does not apply.
    const auto* open = plan.on_open(uuid());
    ASSERT_TRUE(open);
    EXPECT_EQ(open->code, 0xFFFF000Fu);
    EXPECT_EQ(open->origin, 0u);
    EXPECT_EQ(open->line, 4u);

    const auto* fail = plan.on_invoke(uuid(), 0x10);
    ASSERT_TRUE(fail);
    // Given in decimal in the plan: 4294901760 is 0xFFFF0000.
    EXPECT_EQ(fail->code, 0xFFFF0000u);
    EXPECT_EQ(fail->origin, 9u);

    const auto* reply = plan.on_invoke(uuid(), 1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->action, RuleAction::Reply);
    EXPECT_EQ(reply->fields.slots[0].a, 1u);
    EXPECT_EQ(reply->fields.slots[3].b, 2u);
    EXPECT_EQ(reply->fields.slots[1].memory, (std::vector<uint8_t>{0x00, 0xFF}));
    // The explicit size1=99 wins over the length of the two bytes in mem1.
    EXPECT_EQ(reply->fields.slots[1].size, 99u);

    const auto* patch = plan.on_invoke(uuid(), 2);
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->action, RuleAction::Patch);
    // mem2@3 splits into slot 2 and byte offset 3, and its hex digits may mix cases.
    EXPECT_EQ(patch->fields.slots[2].memory_offset, 3u);
    EXPECT_EQ(patch->fields.slots[2].memory, (std::vector<uint8_t>{0xAB, 0xCD}));
    EXPECT_EQ(patch->fields.slots[0].size, 16u);
    // Left unset rather than zero, so that a patch without result= can keep what the TA returned.
    EXPECT_FALSE(patch->fields.result);
}

TEST(FaultPlan, ErrorsNameTheLine)
{
    // Each pair is a bad rule and a fragment its message must contain. Where a word is missing,
    // the next one is read in its place: "fail" lands where the command number belongs, hence "not
    // a number".
    const std::pair<const char*, const char*> cases[] = {
        {"explode", "unknown rule"},
        {"init fail", "needs a result code"},
        {"init fail 0", "non-zero"},
        {"init hangup", "unknown action"},
        {"open not-a-uuid fail 1", "not a UUID"},
        {"open 0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10 die", "unknown action"},
        {"invoke 0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10 fail 1", "not a number"},
        {"invoke 0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10 0 fail 0x1FFFFFFFF", "out of range"},
        {"invoke 0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10 0 fail 1 origin=1 origin=2", "unexpected"},
        {"invoke 0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10 0 nth=0 die", "counts from 1"},
        {"invoke 0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10 0 reply a4=1", "unknown field"},
        {"invoke 0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10 0 reply mem0=abc", "odd number"},
        {"invoke 0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10 0 reply mem0=zz", "not hex"},
        {"invoke 0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10 0 reply mem0@1=00", "offset 0"},
        {"invoke 0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10 0 patch mem0=00", "needs an offset"},
        {"invoke 0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10 0 reply a0=1 a0=2", "given twice"},
        {"invoke 0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10 0 die now", "unexpected"},
    };
    for (const auto& [line, message] : cases) {
        auto plan = FaultPlan::parse(std::string("# header\n") + line + "\n");
        ASSERT_FALSE(plan) << line;
        EXPECT_NE(plan.error().find("line 2: "), std::string::npos) << plan.error();
        EXPECT_NE(plan.error().find(message), std::string::npos) << line << " -> " << plan.error();
    }
}

TEST(FaultPlan, NthCountsMatchingCallsAndTheFirstApplicableRuleWins)
{
    FaultPlan plan = parsed(std::string("invoke ") + UUID_TEXT + " 5 nth=2 fail 0xA\n" + "invoke " +
                            UUID_TEXT + " 5 fail 0xB\n" + "invoke " + UUID_TEXT + " 6 nth=1 die\n");
    std::vector<uint32_t> codes;
    for (int call = 0; call < 3; ++call) {
        const auto* rule = plan.on_invoke(uuid(), 5);
        // 0 stands for "no rule applied"; none of the codes in this plan is 0.
        codes.push_back(rule ? rule->code : 0);
    }
    // Call 1 is too early for nth=2 and falls to the second rule, 0xB. Call 2 fits both and the
    // earlier line wins, 0xA. Call 3 is past nth=2, so 0xB again. Call 1 counted for the first
    // rule even though the second one answered it.
    EXPECT_EQ(codes, (std::vector<uint32_t>{0xB, 0xA, 0xB}));
    // Calls of other commands and other TAs are counted apart.
    TEEC_UUID other = *base::parse_uuid_as<TEEC_UUID>("00000000-0000-0000-0000-000000000001");
    // Must not use up the nth=1 rule: the next line still finds it as the first matching call, and
    // the one after that no longer does.
    EXPECT_FALSE(plan.on_invoke(other, 6));
    EXPECT_TRUE(plan.on_invoke(uuid(), 6));
    EXPECT_FALSE(plan.on_invoke(uuid(), 6));
    EXPECT_FALSE(plan.on_init());
}

TEST(FaultPlan, ReplyAndPatchFillTheParameters)
{
    FaultPlan plan = parsed(std::string("invoke ") + UUID_TEXT + " 1 reply b0=5 mem1=0102030405\n" +
                            "invoke " + UUID_TEXT + " 2 patch result=0xFFFF0010 mem1@2=AABBCC size1=1\n");
    emu::TaParams params{};
    params[0] = {TEEC_VALUE_INOUT, 40, 41, {}, 0};
    params[1] = {TEEC_MEMREF_TEMP_INOUT, 0, 0, {9, 9, 9, 9}, 4};
    emu::daemon::ClientSizes sizes{0, 4, 0, 0};

    auto status = emu::daemon::apply_reply_rule(plan.on_invoke(uuid(), 1)->fields, params, sizes);
    EXPECT_EQ(status.result, 0u);
    EXPECT_EQ(status.origin, uint32_t{TEEC_ORIGIN_TRUSTED_APP});
    EXPECT_EQ(params[0].a, 0u) << "fields not given are zero";
    EXPECT_EQ(params[0].b, 5u);
    EXPECT_EQ(params[1].memory, (std::vector<uint8_t>{1, 2, 3, 4})) << "cut at the client's size";
    EXPECT_EQ(params[1].size, 5u) << "the reported size defaults to the bytes' length";

    params[1].memory = {7, 7};
    emu::wire::ResultAndOrigin patched{0, TEEC_ORIGIN_TRUSTED_APP};
    emu::daemon::apply_patch_rule(plan.on_invoke(uuid(), 2)->fields, params, sizes, patched);
    EXPECT_EQ(patched.result, 0xFFFF0010u);
    EXPECT_EQ(patched.origin, uint32_t{TEEC_ORIGIN_TRUSTED_APP});
    EXPECT_EQ(params[1].memory, (std::vector<uint8_t>{7, 7, 0xAA, 0xBB}));
    EXPECT_EQ(params[1].size, 1u);
    EXPECT_EQ(params[0].b, 5u) << "fields not given stay as the TA left them";
}

} // namespace

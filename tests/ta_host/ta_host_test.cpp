// Loading TA modules from a directory and hosting them: which modules are trusted, which
// instance a session gets, and what a panic ends.
#include "probe_ta/probe_ta.h"

#include <counter_ta_protocol.h>
#include <harness.h>
#include <hosted_ta.h>
#include <ta_directory.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

// A TA directory holding the probe TA and the counter TA, and a state directory.
class TaHostTest : public ::testing::Test {
protected:
    // Each test gets its own copy of both modules, named <uuid>.so as the loader demands, so a
    // test may change modes, owners and names without touching the built modules or another test.
    void SetUp() override
    {
        ta_dir = fs::path(root.path()) / "ta";
        // The mode of a new directory depends on the umask, so it is set explicitly afterwards:
        // the loader refuses a directory that others can write to.
        fs::create_directory(ta_dir);
        ::chmod(ta_dir.c_str(), 0755);
        fs::copy_file(PROBE_MODULE, module(PROBE_TA_UUID_TEXT));
        fs::copy_file(COUNTER_MODULE, module(COUNTER_TA_UUID_TEXT));
        env.state_dir = fs::path(root.path()) / "state";
        fs::create_directory(env.state_dir);
    }
    fs::path module(const std::string& uuid) const { return ta_dir / (uuid + ".so"); }

    // A load error is recorded as a test failure and yields an empty vector, so callers check the
    // size or the result of find() before they use a descriptor.
    std::vector<emu::TaDescriptor> load()
    {
        auto loaded = emu::ta_host::load_ta_directory(ta_dir, env);
        if (!loaded) {
            ADD_FAILURE() << loaded.error();
            return {};
        }
        return std::move(*loaded);
    }

    // Declared first, so it is destroyed last, after the members that hold paths inside it.
    TempDir root;
    fs::path ta_dir;
    emu::TaEnvironment env;
};

// The result points into `tas`, so the vector must outlive it and stay unchanged; null when no TA
// has that name.
const emu::TaDescriptor* find(const std::vector<emu::TaDescriptor>& tas, const char* uuid)
{
    for (const auto& ta : tas)
        if (ta.name == uuid)
            return &ta;
    return nullptr;
}

// `ta` must not be null. A refused session is recorded as a failure but does not stop the test, so
// callers assert that the result is not null.
std::unique_ptr<emu::TaSession> open(const emu::TaDescriptor* ta)
{
    auto session = ta->open_session();
    EXPECT_TRUE(session.has_value());
    return session ? std::move(*session) : nullptr;
}

// The probe's PROBE_CMD_COUNT: the calls its instance has seen, or the failure.
std::pair<TEEC_Result, uint32_t> count(emu::TaSession& session)
{
    // The parameter type is given twice, in the parameter itself and in the packed word. After a
    // failed call only the result code of the returned pair means anything.
    emu::TaParams params{};
    params[0].type = TEEC_VALUE_OUTPUT;
    TEEC_Result result =
        session.invoke(PROBE_CMD_COUNT, TEEC_PARAM_TYPES(TEEC_VALUE_OUTPUT, 0, 0, 0), params);
    return {result, params[0].a};
}

// Sends a command without parameters: a type word of 0 means four times TEEC_NONE.
TEEC_Result command(emu::TaSession& session, uint32_t id)
{
    emu::TaParams params{};
    return session.invoke(id, 0, params);
}

uint32_t increment(emu::TaSession& session, uint32_t value)
{
    emu::TaParams params{};
    params[0].type = TEEC_VALUE_INOUT;
    params[0].a = value;
    EXPECT_EQ(session.invoke(COUNTER_TA_CMD_INC_VALUE, TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, 0, 0, 0), params),
              TEEC_SUCCESS);
    return params[0].a;
}

// A TA that counts what its host asks of it; its open-session entry point answers as set.
struct EntryCalls {
    // The entry points of counting_ta() capture nothing and count in this one object, so each case
    // resets it before it hosts a TA.
    int created = 0, destroyed = 0, opened = 0, closed = 0;
    TEE_Result open_result = TEE_SUCCESS;
} calls;

emu::ta_host::TaEntryPoints counting_ta(uint32_t flags)
{
    // The comma expressions count the call first and then give the result, so a session the TA
    // refuses still counts as opened.
    return {[] { return ++calls.created, TEE_SUCCESS; },
            [] { ++calls.destroyed; },
            [](uint32_t, TEE_Param*, void**) { return ++calls.opened, calls.open_result; },
            [](void*) { ++calls.closed; },
            [](void*, uint32_t, uint32_t, TEE_Param*) { return TEE_Result{TEE_SUCCESS}; },
            emu_ta_head{{}, flags}};
}

TEST(HostedTa, InstancesFollowTheTasFlags)
{
    constexpr uint32_t SINGLE = TA_FLAG_SINGLE_INSTANCE, MULTI = TA_FLAG_MULTI_SESSION,
                       KEEP = TA_FLAG_INSTANCE_KEEP_ALIVE;
    const struct {
        const char* name;
        uint32_t flags;
        TEEC_Result second; // a second session while the first is open
        int created;        // instances made for the two
        int destroyed;      // ended once both sessions have closed
    } cases[] = {
        {"an instance per session", 0, TEEC_SUCCESS, 2, 2},
        {"one instance, one session at a time", SINGLE, TEEC_ERROR_BUSY, 1, 1},
        {"one instance, shared", SINGLE | MULTI, TEEC_SUCCESS, 1, 1},
        {"one instance, kept alive", SINGLE | MULTI | KEEP, TEEC_SUCCESS, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Also sets open_result back to TEE_SUCCESS.
        calls = {};
        {
            // The two nested scopes fix the order of events: the sessions close at the end of the
            // inner one and the TA goes at the end of the outer one, so the counts can be checked
            // after each step.
            auto ta = emu::ta_host::host_ta("counting", counting_ta(c.flags), nullptr, nullptr);
            {
                auto first = ta.open_session();
                ASSERT_TRUE(first);
                auto second = ta.open_session();
                // A session that opened carries no error code, so success is put in its place for
                // the comparison.
                EXPECT_EQ(second ? TEEC_SUCCESS : second.error(), c.second);
                EXPECT_EQ(calls.created, c.created);
            }
            EXPECT_EQ(calls.closed, calls.opened);
            EXPECT_EQ(calls.destroyed, c.destroyed);
        }
        // For the kept-alive case `destroyed` goes from 0 to 1 only here, when `ta` has gone; in
        // the other cases it had reached `created` already.
        EXPECT_EQ(calls.destroyed, calls.created) << "every instance ends, at the latest with the TA";
    }
}

// A session the TA refuses leaves no instance behind that nobody uses, unless the TA keeps
// its instance alive; then the next session gets that one.
TEST(HostedTa, ARefusedSessionEndsItsUnusedInstance)
{
    for (uint32_t flags : {0u, TA_FLAG_SINGLE_INSTANCE | TA_FLAG_INSTANCE_KEEP_ALIVE}) {
        const bool kept = flags != 0;
        SCOPED_TRACE(kept ? "kept alive" : "an instance per session");
        calls = {};
        // Must follow the reset, which would put the answer back to success.
        calls.open_result = TEE_ERROR_ACCESS_DENIED;
        auto ta = emu::ta_host::host_ta("counting", counting_ta(flags), nullptr, nullptr);
        auto refused = ta.open_session();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), TEEC_ERROR_ACCESS_DENIED);
        EXPECT_EQ(calls.destroyed, kept ? 0 : 1);
        calls.open_result = TEE_SUCCESS;
        // This session is a temporary and closes at the end of the statement. The kept instance
        // serves it, so `created` stays 1; without the flags a second instance is made.
        EXPECT_TRUE(ta.open_session());
        EXPECT_EQ(calls.created, kept ? 1 : 2);
    }
}

TEST_F(TaHostTest, APanicEndsThatInstanceAndNothingElse)
{
    auto tas = load();
    // The fixture's probe and counter modules.
    ASSERT_EQ(tas.size(), 2u);
    const emu::TaDescriptor* probe = find(tas, PROBE_TA_UUID_TEXT);
    const emu::TaDescriptor* counter = find(tas, COUNTER_TA_UUID_TEXT);
    ASSERT_TRUE(probe && counter);

    // The probe's flags are single instance and multi session, so both sessions land on one
    // instance and share its call counter.
    auto first = open(probe);
    auto second = open(probe);
    auto other_ta = open(counter);
    ASSERT_TRUE(first && second && other_ta);
    EXPECT_EQ(count(*first), std::make_pair(TEEC_SUCCESS, 1u));
    EXPECT_EQ(count(*second), std::make_pair(TEEC_SUCCESS, 2u)) << "one instance for both sessions";
    // Memory, an operation and an object left open are the instance's: released when it ends.
    EXPECT_EQ(command(*second, PROBE_CMD_HOLD), TEEC_SUCCESS);
    // The probe never closes the object, so the claim through the other session meets it still
    // open.
    EXPECT_EQ(command(*second, PROBE_CMD_CLAIM), TEEC_SUCCESS);
    EXPECT_EQ(command(*first, PROBE_CMD_CLAIM), TEEC_ERROR_ACCESS_CONFLICT) << "the object is held";

    // Sent through `first`, while the memory, operation and object were taken through `second`:
    // the panic must end the instance for both.
    EXPECT_EQ(command(*first, PROBE_CMD_PANIC), TEEC_ERROR_TARGET_DEAD);
    EXPECT_EQ(count(*first).first, TEEC_ERROR_TARGET_DEAD) << "the session stays dead";
    EXPECT_EQ(count(*second).first, TEEC_ERROR_TARGET_DEAD) << "so does every session of the instance";
    EXPECT_EQ(increment(*other_ta, 41), 42u) << "another TA goes on";

    // `first` and `second` are still open here, so this checks that a dead instance is replaced
    // without waiting for its sessions to close. The count of 1 shows that no state was carried
    // over from the old one.
    auto fresh = open(probe);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(count(*fresh), std::make_pair(TEEC_SUCCESS, 1u)) << "a new instance, from scratch";
    // Before, the dead instance kept the object until its last session closed.
    EXPECT_EQ(command(*fresh, PROBE_CMD_CLAIM), TEEC_SUCCESS)
        << "the dead instance let go of its object at the panic, its sessions still open";
}

// Sessions open on one instance while calls on it panic, from several threads: whether the
// instance is dead is decided and read under one lock (ThreadSanitizer runs this).
TEST_F(TaHostTest, SessionsOpenWhileTheirInstancePanics)
{
    // `tas` stays in scope until both threads are joined, since they use `probe`, which points
    // into it.
    auto tas = load();
    const emu::TaDescriptor* probe = find(tas, PROBE_TA_UUID_TEXT);
    ASSERT_TRUE(probe);
    constexpr int ROUNDS = 1000;
    std::atomic<int> refused{0};
    // Lets both threads begin their rounds together, so that opens and panics overlap.
    std::latch start(2);
    auto worker = [&] {
        start.arrive_and_wait();
        for (int i = 0; i < ROUNDS; ++i) {
            auto session = probe->open_session();
            if (!session) {
                // Counted rather than reported on the spot, so one check after the joins covers
                // all 2000 attempts of the two threads.
                ++refused;
                continue;
            }
            // The expected code is the same whether this call panics the instance or the other
            // thread's panic has already killed it. The session closes at the end of each round.
            EXPECT_EQ(command(**session, PROBE_CMD_PANIC), TEEC_ERROR_TARGET_DEAD);
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    // Before, an instance found alive could die before the session was opened on it.
    EXPECT_EQ(refused.load(), 0) << "sessions refused";
    auto last = open(probe);
    ASSERT_TRUE(last);
    EXPECT_EQ(count(*last).first, TEEC_SUCCESS) << "the next session gets a live instance";
}

TEST_F(TaHostTest, OnlyModulesNobodyElseCanChangeAreLoaded)
{
    // A subdirectory is neither loaded nor treated as an error, unlike the cases below.
    fs::create_directory(ta_dir / "notes");
    ASSERT_EQ(load().size(), 2u) << "other entries are ignored";

    // The lambdas below capture this path by reference, so it is declared before the table that
    // holds them.
    const std::string probe = module(PROBE_TA_UUID_TEXT).string();
    struct Case {
        const char* name;
        std::function<bool()> arrange; // false: cannot be arranged here
        const char* says;
        std::function<void()> undo;
    };
    // Each case brings in one defect and takes it out again. `says` is a part of the error text
    // that must appear, so a load that fails for another reason does not pass.
    const std::vector<Case> cases = {
        {"directory writable by others", [&] { return ::chmod(ta_dir.c_str(), 0777) == 0; },
         "writable by other users", [&] { ::chmod(ta_dir.c_str(), 0755); }},
        {"module writable by its group", [&] { return ::chmod(probe.c_str(), 0775) == 0; },
         "writable by other users", [&] { ::chmod(probe.c_str(), 0755); }},
        {"module of another user",
         [&] { return ::geteuid() == 0 && ::chown(probe.c_str(), 65534, 65534) == 0; },
         "belongs to user 65534", [&] { (void)::chown(probe.c_str(), 0, 0); }},
        {"module behind a symlink",
         [&] {
             // The link has the proper name and leads to the untouched module, so the link itself
             // is the only thing to object to.
             fs::rename(probe, ta_dir / "real");
             fs::create_symlink(ta_dir / "real", probe);
             return true;
         },
         PROBE_TA_UUID_TEXT,
         [&] {
             // Removes the link, not the file it leads to; the rename then puts the module back
             // under its own name.
             fs::remove(probe);
             fs::rename(ta_dir / "real", probe);
         }},
        {"module not named after a UUID",
         [&] { return fs::copy_file(COUNTER_MODULE, ta_dir / "counter.so"); }, "not named <uuid>.so",
         [&] { fs::remove(ta_dir / "counter.so"); }},
        {"module named after another UUID",
         [&] { return fs::copy_file(COUNTER_MODULE, module("00000000-0000-4000-8000-000000000001")); },
         "says it is " COUNTER_TA_UUID_TEXT,
         [&] { fs::remove(module("00000000-0000-4000-8000-000000000001")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Changing the owner needs root, so that case is skipped for other users. The undo runs
        // even then, in case the arrangement was partly made.
        if (!c.arrange()) {
            c.undo();
            continue;
        }
        auto loaded = emu::ta_host::load_ta_directory(ta_dir, env);
        // One bad entry fails the whole load, although the other module is still in order. Leaving
        // the test here skips the undo, which does no harm as the directory belongs to this test
        // alone.
        ASSERT_FALSE(loaded);
        EXPECT_NE(loaded.error().find(c.says), std::string::npos) << loaded.error();
        c.undo();
        // Loading works again once the defect is gone, which shows that it alone caused the error
        // and that the next case starts from a good directory.
        EXPECT_TRUE(emu::ta_host::load_ta_directory(ta_dir, env)) << "undone";
    }
    // A missing directory is an error, not an empty list of TAs.
    EXPECT_FALSE(emu::ta_host::load_ta_directory(fs::path(root.path()) / "absent", env));
}

} // namespace

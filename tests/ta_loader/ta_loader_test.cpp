// Loading TA modules from a directory and hosting them: which modules are trusted, and what a
// panic ends.
#include "probe_ta/probe_ta.h"

#include <counter_ta_protocol.h>
#include <harness.h>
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
class TaLoaderTest : public ::testing::Test {
protected:
    // Modules are stored as <uuid>.so, the name the loader checks against the UUID inside. The
    // directory's mode is set explicitly because the one from create_directory depends on the
    // umask, and a group-writable result would make the loader refuse it.
    void SetUp() override
    {
        ta_dir = fs::path(root.path()) / "ta";
        fs::create_directory(ta_dir);
        ::chmod(ta_dir.c_str(), 0755);
        fs::copy_file(PROBE_MODULE, module(PROBE_TA_UUID_TEXT));
        fs::copy_file(COUNTER_MODULE, module(COUNTER_TA_UUID_TEXT));
        env.state_dir = fs::path(root.path()) / "state";
        fs::create_directory(env.state_dir);
    }
    fs::path module(const std::string& uuid) const { return ta_dir / (uuid + ".so"); }

    // For tests that expect loading to work. A refusal is recorded as a failure but yields an
    // empty list, so callers check the size or the descriptor found before going on.
    std::vector<emu::TaDescriptor> load()
    {
        auto loaded = emu::ta_loader::load_ta_directory(ta_dir, env);
        if (!loaded) {
            ADD_FAILURE() << loaded.error();
            return {};
        }
        return std::move(*loaded);
    }

    TempDir root;
    fs::path ta_dir;
    emu::TaEnvironment env;
};

// The result points into `tas`, so the vector must stay alive and unchanged while it is used. Null
// if no TA has that name.
const emu::TaDescriptor* find(const std::vector<emu::TaDescriptor>& tas, const char* uuid)
{
    for (const auto& ta : tas)
        if (ta.name == uuid)
            return &ta;
    return nullptr;
}

// `ta` must not be null. A refused session fails the test without ending it and comes back as
// null, which callers assert on before using it.
std::unique_ptr<emu::TaSession> open(const emu::TaDescriptor* ta)
{
    auto session = ta->open_session();
    EXPECT_TRUE(session.has_value());
    return session ? std::move(*session) : nullptr;
}

// The probe's PROBE_CMD_COUNT: the calls its instance has seen, or the failure.
std::pair<TEEC_Result, uint32_t> count(emu::TaSession& session)
{
    // After a failure only the result code means anything, which is why the tests then look at
    // `.first` alone.
    emu::TaParams params{};
    params[0].type = TEEC_VALUE_OUTPUT;
    TEEC_Result result =
        session.invoke(PROBE_CMD_COUNT, TEEC_PARAM_TYPES(TEEC_VALUE_OUTPUT, 0, 0, 0), params);
    return {result, params[0].a};
}

// For commands that take no parameters: zero as the types means four unused ones.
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

// Two sessions on the probe's one instance and one on another TA show how far a panic reaches. The
// first two stay open to the end, so the new instance at the bottom exists beside sessions of the
// dead one.
TEST_F(TaLoaderTest, APanicEndsThatInstanceAndNothingElse)
{
    auto tas = load();
    ASSERT_EQ(tas.size(), 2u);
    const emu::TaDescriptor* probe = find(tas, PROBE_TA_UUID_TEXT);
    const emu::TaDescriptor* counter = find(tas, COUNTER_TA_UUID_TEXT);
    ASSERT_TRUE(probe && counter);

    auto first = open(probe);
    auto second = open(probe);
    auto other_ta = open(counter);
    ASSERT_TRUE(first && second && other_ta);
    EXPECT_EQ(count(*first), std::make_pair(TEEC_SUCCESS, 1u));
    EXPECT_EQ(count(*second), std::make_pair(TEEC_SUCCESS, 2u)) << "one instance for both sessions";
    // Memory, an operation and an object left open are the instance's: released when it ends.
    EXPECT_EQ(command(*second, PROBE_CMD_HOLD), TEEC_SUCCESS);
    // Claimed through one session and refused through the other, although both belong to the same
    // instance: the conflict goes by open handle, not by session.
    EXPECT_EQ(command(*second, PROBE_CMD_CLAIM), TEEC_SUCCESS);
    EXPECT_EQ(command(*first, PROBE_CMD_CLAIM), TEEC_ERROR_ACCESS_CONFLICT) << "the object is held";

    // Sent on `first` while `second` made the claim, so the release checked at the end depends on
    // the instance and not on the session that panicked.
    EXPECT_EQ(command(*first, PROBE_CMD_PANIC), TEEC_ERROR_TARGET_DEAD);
    EXPECT_EQ(count(*first).first, TEEC_ERROR_TARGET_DEAD) << "the session stays dead";
    EXPECT_EQ(count(*second).first, TEEC_ERROR_TARGET_DEAD) << "so does every session of the instance";
    EXPECT_EQ(increment(*other_ta, 41), 42u) << "another TA goes on";

    auto fresh = open(probe);
    ASSERT_TRUE(fresh);
    // The dead instance had already counted to at least 2, so 1 can only come from a state created
    // anew.
    EXPECT_EQ(count(*fresh), std::make_pair(TEEC_SUCCESS, 1u)) << "a new instance, from scratch";
    // Before, the dead instance kept the object until its last session closed.
    EXPECT_EQ(command(*fresh, PROBE_CMD_CLAIM), TEEC_SUCCESS)
        << "the dead instance let go of its object at the panic, its sessions still open";
}

// Sessions open on one instance while calls on it panic, from several threads: whether the
// instance is dead is decided and read under one lock (ThreadSanitizer runs this).
TEST_F(TaLoaderTest, SessionsOpenWhileTheirInstancePanics)
{
    auto tas = load();
    const emu::TaDescriptor* probe = find(tas, PROBE_TA_UUID_TEXT);
    ASSERT_TRUE(probe);
    constexpr int ROUNDS = 1000;
    std::atomic<int> refused{0};
    // Two is the number of workers. Neither begins its rounds before both have arrived, so that
    // their opens and panics overlap.
    std::latch start(2);
    auto worker = [&] {
        start.arrive_and_wait();
        for (int i = 0; i < ROUNDS; ++i) {
            auto session = probe->open_session();
            if (!session) {
                // Only counted here and checked after the join, so a refusal does not stop the
                // round trip of the other rounds.
                ++refused;
                continue;
            }
            // Holds whichever thread panics first: the command either kills the instance itself or
            // finds it already killed by the other thread's, and the answer is the same.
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

// One bad module makes the whole directory fail, even with a good one beside it. Each case spoils
// one thing, expects an error that names it, and puts it back.
TEST_F(TaLoaderTest, OnlyModulesNobodyElseCanChangeAreLoaded)
{
    fs::create_directory(ta_dir / "notes");
    ASSERT_EQ(load().size(), 2u) << "other entries are ignored";

    const std::string probe = module(PROBE_TA_UUID_TEXT).string();
    // `says` is a part of the error text that must appear, so a refusal for some other reason does
    // not pass.
    struct Case {
        const char* name;
        std::function<bool()> arrange; // false: cannot be arranged here
        const char* says;
        std::function<void()> undo;
    };
    // Write permission for the group is enough: 0775 differs from the accepted 0755 only in that
    // bit. Giving the module to user 65534 takes root, so that case is skipped for anyone else.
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
             // The link leads to the genuine module, unchanged, in the same directory. Being
             // reached through a link is the only difference.
             fs::rename(probe, ta_dir / "real");
             fs::create_symlink(ta_dir / "real", probe);
             return true;
         },
         PROBE_TA_UUID_TEXT,
         [&] {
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
        if (!c.arrange()) {
            // Undoing what was not done is harmless here: the modes and owner are set to what they
            // were, and removing an absent file is no error.
            c.undo();
            continue;
        }
        // Called directly, because load() would record the expected refusal as a test failure.
        auto loaded = emu::ta_loader::load_ta_directory(ta_dir, env);
        ASSERT_FALSE(loaded);
        EXPECT_NE(loaded.error().find(c.says), std::string::npos) << loaded.error();
        c.undo();
        // Shows that the directory is good again, so the next case can only fail for its own
        // reason.
        EXPECT_TRUE(emu::ta_loader::load_ta_directory(ta_dir, env)) << "undone";
    }
    // A missing directory is an error, not an empty list of TAs.
    EXPECT_FALSE(emu::ta_loader::load_ta_directory(fs::path(root.path()) / "absent", env));
}

} // namespace

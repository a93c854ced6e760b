// One tee::TeeContext shared by several threads against the emulated secure world: copies
// made and dropped concurrently (the atomic count of holders), sessions opened at the same
// time (the mutex around TEEC_OpenSession) and used in parallel, and the last holder,
// whichever thread it is on, finalising the context exactly once and after every session
// closed. Built under ThreadSanitizer by .ci/stages/sanitize.sh.
#include "reliability.h"

#include <tee/tee_context.h>
#include <tee/uuid.h>

#include <stdlib.h>

#include <atomic>
#include <thread>

using namespace reliability;

namespace {

// Points the library at the world for the test's lifetime.
class WorldEnvironment {
public:
    explicit WorldEnvironment(const SecureWorld& world)
    {
        for (const auto& [name, value] : world.env()) {
            ::setenv(name.c_str(), value.c_str(), 1);
            names_.push_back(name);
        }
    }
    ~WorldEnvironment()
    {
        for (const auto& name : names_)
            ::unsetenv(name.c_str());
    }

private:
    std::vector<std::string> names_;
};

// Increments `value` through a fresh session on `context`; the answer, or 0 on failure.
uint32_t increment(tee::TeeContext& context, const TEEC_UUID& counter, uint32_t value)
{
    auto session = context.open_session(counter);
    if (!session)
        return 0;
    tee::TeeOperation operation;
    operation.params[0] = tee::TeeParam::value_inout(value, 0);
    if (!session->invoke(0, operation))
        return 0;
    return operation.params[0].a;
}

TEST(TeeContextThreads, SharedContextCountsHoldersAndFinalisesOnceAfterEverySession)
{
    SecureWorld world;
    WorldEnvironment environment(world);
    const auto counter = tee::uuid_from_text(COUNTER_UUID);
    ASSERT_TRUE(counter.has_value());

    const int threads = static_cast<int>(scale("THREADS", 8));
    const int rounds = static_cast<int>(scale("THREAD_ROUNDS", 20));
    std::atomic<int> wrong{0};
    std::atomic<int> started{0};
    {
        auto created = tee::TeeContext::create();
        ASSERT_TRUE(created.has_value());
        tee::TeeContext shared = std::move(*created);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            // Each thread gets its own copy, made concurrently with the others' work.
            workers.emplace_back([&, t] {
                tee::TeeContext mine = shared;
                started.fetch_add(1);
                for (int round = 0; round < rounds; ++round) {
                    const uint32_t value = static_cast<uint32_t>(t * 1000 + round);
                    tee::TeeContext copy = mine; // a holder for this round only
                    if (increment(round % 2 ? copy : mine, *counter, value) != value + 1)
                        wrong.fetch_add(1);
                    // Two sessions of one thread open at once, dropped in either order.
                    auto first = copy.open_session(*counter);
                    auto second = mine.open_session(*counter);
                    if (!first || !second)
                        wrong.fetch_add(1);
                    if (round % 3 == 0)
                        first = std::move(second);
                }
            });
        }
        // The creating handle goes while the threads still work: the last thread to finish
        // finalises.
        while (started.load() < threads)
            std::this_thread::yield();
        EXPECT_GE(shared.holder_count(), 1u);
        {
            tee::TeeContext dropped = std::move(shared);
        }
        for (auto& worker : workers)
            worker.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    const auto trace = world.trace();
    EXPECT_EQ(count_calls(trace, "TEEC_InitializeContext"), 1u);
    EXPECT_EQ(count_calls(trace, "TEEC_FinalizeContext"), 1u);
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "TEEC_FinalizeContext");
    EXPECT_EQ(count_calls(trace, "TEEC_OpenSession", "result=0x00000000"),
              static_cast<size_t>(threads * rounds * 3));
    EXPECT_TRUE(released_in_order(trace));
}

TEST(TeeContextThreads, HolderCountReturnsToOneWhenEveryCopyIsGone)
{
    SecureWorld world;
    WorldEnvironment environment(world);
    auto created = tee::TeeContext::create();
    ASSERT_TRUE(created.has_value());
    tee::TeeContext context = std::move(*created);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&context] {
            for (int i = 0; i < 1000; ++i) {
                tee::TeeContext a = context;
                tee::TeeContext b = a;
                a = b;
                b = std::move(a);
            }
        });
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(context.holder_count(), 1u);
}

} // namespace

// Instances: which one a call acts on, what a panic looks like, and that an instance takes
// everything it holds with it.
#include "internal_api_fixture.h"

#include <latch>
#include <thread>

namespace tahost_test {
namespace {

using InstanceLifeTest = InstanceTest;

// A plain TEST, since InstanceTest enters an instance in its constructor and no call would then be
// outside one. These calls end the process with a message naming the function instead of throwing
// TaPanic, so panic_of could not catch them.
TEST(NoInstance, ACallOutsideAnyInstanceAborts)
{
    // The threadsafe style runs the test binary anew for the dying child rather than carrying on
    // from a bare fork, which matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(TEE_Malloc(1, TEE_MALLOC_FILL_ZERO), "TEE_Malloc called outside any TA instance");
    EXPECT_DEATH(TEE_Panic(0), "TEE_Panic called outside any TA instance");
}

TEST_F(InstanceLifeTest, PanicCarriesTheTasCode)
{
    // Code 0 equals TEE_SUCCESS, yet the panic must still show: panic_of then gives an optional
    // holding 0, which differs from the empty one of a call that returned.
    for (TEE_Result code : {0u, 0xFFFF0006u, 0x12345678u})
        EXPECT_EQ(panic_of([&] { TEE_Panic(code); }), code);
}

TEST_F(InstanceLifeTest, EachThreadActsOnTheInstanceItEntered)
{
    constexpr int THREADS = 4;
    // No thread starts its loop before all four have set their data. If the data or the current
    // instance were shared, the last marker set would already have replaced the others.
    std::latch all_entered(THREADS);
    std::vector<std::thread> threads;
    std::vector<int> consistent(THREADS, 0); // not vector<bool>: its bits share words
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            emu::internal_api::InstanceContext instance(store_);
            emu::internal_api::EnteredInstance entered(instance);
            // Each marker lives on its own thread's stack, so comparing addresses is enough to
            // tell the instances apart.
            int marker = t;
            TEE_SetInstanceData(&marker);
            all_entered.arrive_and_wait();
            bool ok = true;
            for (int i = 0; i < 2000; ++i) {
                void* block = TEE_Malloc(32, 0);
                ok = ok && block && TEE_GetInstanceData() == &marker;
                TEE_Free(block);
            }
            // Each thread writes only its own element, and the test reads them after join, so no
            // lock is needed.
            consistent[t] = ok;
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < THREADS; ++t)
        EXPECT_TRUE(consistent[t]) << t;
}

TEST_F(InstanceLifeTest, HandlesOfAnotherInstanceAreNotLive)
{
    // Both handles are live in instance_, so the panics below come from using them in the wrong
    // instance and not from broken handles.
    TEE_OperationHandle op = gcm(TEE_MODE_ENCRYPT, Bytes(32, 1));
    TEE_ObjectHandle key = aes_key(Bytes(16, 2));
    {
        emu::internal_api::InstanceContext other(store_);
        emu::internal_api::EnteredInstance entered(other);
        EXPECT_TRUE(panic_of([&] { TEE_FreeOperation(op); }).has_value());
        EXPECT_TRUE(panic_of([&] { TEE_CloseObject(key); }).has_value());
    }
    // Untouched in their own instance.
    const Bytes nonce(12, 9);
    EXPECT_EQ(TEE_AEInit(op, nonce.data(), nonce.size(), 128, 0, 0), TEE_SUCCESS);
    TEE_ObjectInfo info{};
    EXPECT_EQ(TEE_GetObjectInfo1(key, &info), TEE_SUCCESS);
}

// Opens everything there is to hold: heap blocks, keys, operations mid-message and an object
// opened exclusively (the one thing another instance can see).
void hold_everything(const Bytes& key)
{
    // Nothing opened here is freed: the caller ends the instance with all of it still held. A
    // failed ASSERT returns from this helper only, not from the test calling it.
    for (size_t size : {size_t{0}, size_t{100}, size_t{1} << 20})
        ASSERT_NE(TEE_Malloc(size, 0), nullptr);
    TEE_ObjectHandle object = TEE_HANDLE_NULL;
    ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 256, &object), TEE_SUCCESS);
    TEE_Attribute secret{};
    TEE_InitRefAttribute(&secret, TEE_ATTR_SECRET_VALUE, key.data(), key.size());
    ASSERT_EQ(TEE_PopulateTransientObject(object, &secret, 1), TEE_SUCCESS);
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    ASSERT_EQ(TEE_AllocateOperation(&op, TEE_ALG_AES_GCM, TEE_MODE_DECRYPT, 256), TEE_SUCCESS);
    ASSERT_EQ(TEE_SetOperationKey(op, object), TEE_SUCCESS);
    const Bytes nonce(12, 3);
    ASSERT_EQ(TEE_AEInit(op, nonce.data(), nonce.size(), 128, 0, 0), TEE_SUCCESS);
    // No final call follows, so the operation is left with a message in progress.
    TEE_AEUpdateAAD(op, nonce.data(), nonce.size());
    TEE_ObjectHandle exclusive = TEE_HANDLE_NULL;
    // No sharing flag is given, which makes the open exclusive. TEE_DATA_FLAG_OVERWRITE is needed
    // because "held" is still on disk when the caller's second round creates it again.
    ASSERT_EQ(TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, "held", 4,
                                         TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_OVERWRITE, TEE_HANDLE_NULL,
                                         key.data(), key.size(), &exclusive),
              TEE_SUCCESS);
}

TEST_F(InstanceLifeTest, AnEndedInstanceLeavesNothingBehind)
{
    // The leak checkers (ASan, valgrind) see the rest; here, the object is free again.
    for (bool panics : {false, true}) {
        SCOPED_TRACE(panics ? "panicked" : "destroyed");
        {
            emu::internal_api::InstanceContext instance(store_);
            emu::internal_api::EnteredInstance entered(instance);
            hold_everything(Bytes(32, 5));
            TEE_ObjectHandle blocked = TEE_HANDLE_NULL;
            {
                // Shows that the object really is locked while its holder lives. Without this, the
                // successful open at the end of the round would prove nothing.
                emu::internal_api::InstanceContext other(store_);
                emu::internal_api::EnteredInstance entered_other(other);
                EXPECT_EQ(TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, "held", 4, TEE_DATA_FLAG_ACCESS_READ,
                                                   &blocked),
                          TEE_ERROR_ACCESS_CONFLICT);
            }
            if (panics) {
                EXPECT_TRUE(panic_of([] { TEE_Panic(0xdead); }).has_value());
            }
        }
        // Both contexts are gone, so this open acts on the fixture's instance_. It shares with
        // nobody either, and would conflict with a handle left open.
        TEE_ObjectHandle object = TEE_HANDLE_NULL;
        ASSERT_EQ(TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, "held", 4,
                                           TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE_META,
                                           &object),
                  TEE_SUCCESS);
        // Closed so that the next round can create the object anew.
        TEE_CloseObject(object);
    }
}

} // namespace
} // namespace tahost_test

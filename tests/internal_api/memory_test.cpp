// TEE_Malloc and TEE_Free on the instance's heap, the byte functions, instance data and
// random numbers.
#include "internal_api_fixture.h"

#include <internal_api/host_hooks.h>
#include <internal_api/instance_resources.h>

#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace tahost_test {
namespace {

using MemoryTest = InstanceTest;

TEST_F(MemoryTest, MallocGivesZeroedDistinctBlocksOrNull)
{
    for (uint32_t hint : {TEE_MALLOC_FILL_ZERO, TEE_MALLOC_NO_SHARE}) {
        auto* block = static_cast<uint8_t*>(TEE_Malloc(4096, hint));
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(std::all_of(block, block + 4096, [](uint8_t b) { return b == 0; }));
        TEE_Free(block);
    }
    // An empty block is still a block: not null, distinct from other empty ones, and to be freed
    // like them.
    void* empty1 = TEE_Malloc(0, TEE_MALLOC_FILL_ZERO);
    void* empty2 = TEE_Malloc(0, TEE_MALLOC_FILL_ZERO);
    EXPECT_NE(empty1, nullptr);
    EXPECT_NE(empty1, empty2);
    TEE_Free(empty1);
    TEE_Free(empty2);
    TEE_Free(nullptr);

    // OP-TEE panics on TEE_MALLOC_NO_FILL alone; with TEE_MALLOC_NO_SHARE it is a hint.
    EXPECT_TRUE(panic_of([] { TEE_Malloc(16, TEE_MALLOC_NO_FILL); }).has_value());
    void* unfilled = TEE_Malloc(16, TEE_MALLOC_NO_FILL | TEE_MALLOC_NO_SHARE);
    EXPECT_NE(unfilled, nullptr);
    TEE_Free(unfilled);
    // Unlike the lone TEE_MALLOC_NO_FILL above, these hints are answered with null and no panic.
    EXPECT_EQ(TEE_Malloc(16, 0x4), nullptr);
    EXPECT_EQ(TEE_Malloc(16, 0x80000000), nullptr);
    // Adding even one byte of bookkeeping to SIZE_MAX wraps round to 0, so the size has to be
    // refused before any such sum is used.
    EXPECT_EQ(TEE_Malloc(SIZE_MAX, TEE_MALLOC_FILL_ZERO), nullptr);
    // Beyond what any TA could be given: 1 TiB on 64-bit hosts, half the address space on
    // 32-bit ones.
    constexpr size_t TOO_MUCH = sizeof(size_t) > 4 ? (size_t{1} << 40) + 1 : size_t{PTRDIFF_MAX} + 1;
    EXPECT_EQ(TEE_Malloc(TOO_MUCH, TEE_MALLOC_FILL_ZERO), nullptr);
}

TEST_F(MemoryTest, FreeOfAnythingButALiveBlockPanics)
{
    int on_stack = 0;
    // Real heap memory, but not from TEE_Malloc. TEE_Free must refuse it, so std::free releases it
    // at the end.
    void* host_block = std::malloc(8);
    void* block = TEE_Malloc(8, 0);
    EXPECT_TRUE(panic_of([&] { TEE_Free(&on_stack); }).has_value());
    EXPECT_TRUE(panic_of([&] { TEE_Free(host_block); }).has_value());
    // An address inside a live block is not good enough; only the address TEE_Malloc returned is.
    EXPECT_TRUE(panic_of([&] { TEE_Free(static_cast<char*>(block) + 1); }).has_value());
    {
        emu::internal_api::InstanceContext other(store_);
        emu::internal_api::EnteredInstance entered(other);
        EXPECT_TRUE(panic_of([&] { TEE_Free(block); }).has_value());
    }
    // That this returns normally shows the refused attempts, one of them from another instance,
    // left the block alive. The same call once more is a double free and panics.
    TEE_Free(block); // still this instance's
    EXPECT_TRUE(panic_of([&] { TEE_Free(block); }).has_value());
    std::free(host_block);
}

TEST_F(MemoryTest, MemCompareOrdersAsMemcmpDoes)
{
    // memcmp promises only the sign of its result, while TEE_MemCompare is held to exactly -1, 0
    // or 1. For "a" and "b", whatever negative number memcmp gives becomes -1.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    const struct {
        std::string left, right;
    } cases[] = {
        {"", ""},
        {"a", "a"},
        {"a", "b"},
        {"b", "a"},
        {std::string("\x00", 1), "\xff"}, // bytes compare unsigned
        {"\xff", std::string("\x00", 1)},
        {"az", "by"}, // the first difference decides, not the last
        {"by", "az"},
        {"xyz1", "xyz2"},
        {"same prefix and \x80", "same prefix and \x7f"},
    };
    for (const auto& c : cases) {
        // The comparison reads left.size() bytes from both sides, so a case with a shorter right
        // side would read past its end.
        ASSERT_EQ(c.left.size(), c.right.size());
        EXPECT_EQ(TEE_MemCompare(c.left.data(), c.right.data(), c.left.size()),
                  sign(std::memcmp(c.left.data(), c.right.data(), c.left.size())))
            << testing::PrintToString(c.left) << " " << testing::PrintToString(c.right);
    }
    // The fixed seed gives the same 200 pairs on each run.
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) {
        Bytes left(1 + random() % 40), right;
        for (auto& b : left)
            b = static_cast<uint8_t>(random() % 3); // few symbols: long equal runs
        right = left;
        // At most one byte changes, at any position. The new value may equal the old one, so equal
        // buffers are covered too.
        right[random() % right.size()] = static_cast<uint8_t>(random() % 3);
        EXPECT_EQ(TEE_MemCompare(left.data(), right.data(), left.size()),
                  sign(std::memcmp(left.data(), right.data(), left.size())));
    }
}

TEST_F(MemoryTest, MemMoveOverlapsAndMemFillUsesTheLowByte)
{
    // Six bytes are moved within ten, so the ranges overlap in each case. From 0 to 3 gives
    // "0120123459", which a plain forward copy would spoil; from 3 to 0 gives "3456786789"; from 2
    // to 2 changes nothing.
    for (auto [from, to] : {std::pair{0, 3}, std::pair{3, 0}, std::pair{2, 2}}) {
        std::string buffer = "0123456789", expected = buffer;
        std::memmove(expected.data() + to, expected.data() + from, 6);
        TEE_MemMove(buffer.data() + to, buffer.data() + from, 6);
        EXPECT_EQ(buffer, expected);
    }
    // With a length of zero, null pointers are accepted.
    TEE_MemMove(nullptr, nullptr, 0);
    Bytes buffer(9, 0);
    // Of 0x1a5 only 0xa5 is used. The fill covers indexes 1 to 7 of nine, and the zeros at either
    // end show that nothing was written outside it.
    TEE_MemFill(buffer.data() + 1, 0x1a5, 7);
    EXPECT_EQ(buffer, Bytes({0, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0}));
}

// A block from a megabyte up is a mapping of its own (on huge pages): zeroed, whole, and
// counted like any other.
TEST_F(MemoryTest, LargeBlocksAreZeroedWholeAndCounted)
{
    auto& heap = emu::internal_api::current_instance("test").heap;
    // The counts are compared with this starting value, so whatever the instance already holds
    // does not matter.
    const size_t before = heap.live_bytes();
    // The second size, 3145733 bytes, is no multiple of a page. live_bytes() must still grow by
    // exactly that number and not by a rounded one.
    for (size_t size : {size_t{1} << 20, (size_t{3} << 20) + 5}) {
        SCOPED_TRACE(size);
        auto* block = static_cast<uint8_t*>(TEE_Malloc(size, TEE_MALLOC_FILL_ZERO));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(heap.live_bytes(), before + size);
        EXPECT_TRUE(std::all_of(block, block + size, [](uint8_t b) { return b == 0; }));
        // Writing the last byte shows that the block is usable to its very end.
        block[size - 1] = 0x5a;
        TEE_Free(block);
        EXPECT_EQ(heap.live_bytes(), before);
    }
}

// What a TA may learn of a buffer: the call's references as their direction allows, owned by
// nobody but the TA unless they are taken for shared memory, as OP-TEE's are.
TEST_F(MemoryTest, CheckMemoryAccessRightsKnowsTheCallsReferences)
{
    Bytes input(64), output(64), own(16);
    // A reference, so the entries set below are those of the instance the test has entered. The
    // last field says whether the TA may write: no for the input, yes for the output.
    auto& memrefs = emu::internal_api::current_instance("test").memrefs;
    memrefs[0] = {input.data(), input.size(), false};
    memrefs[2] = {output.data(), output.size(), true};
    constexpr uint32_t R = TEE_MEMORY_ACCESS_READ, W = TEE_MEMORY_ACCESS_WRITE,
                       ANY = TEE_MEMORY_ACCESS_ANY_OWNER;
    // Only memory inside a reference is affected by `shared`: the TA's own buffer passes even when
    // it is true. A reference counted as shared is refused unless ANY is among the flags. Null
    // passes with size 0 and is denied with size 4.
    const struct {
        const char* name;
        void* buffer;
        size_t size;
        uint32_t flags;
        bool shared;
        TEE_Result expected;
    } cases[] = {
        {"the TA's own memory", own.data(), own.size(), R | W, true, TEE_SUCCESS},
        {"input, read", input.data(), input.size(), R, false, TEE_SUCCESS},
        {"input, written", input.data() + 8, 8, R | W, false, TEE_ERROR_ACCESS_DENIED},
        {"output, written", output.data(), output.size(), R | W, false, TEE_SUCCESS},
        {"shared output's last byte", output.data() + 63, 1, R, true, TEE_ERROR_ACCESS_DENIED},
        {"shared input", input.data(), input.size(), R, true, TEE_ERROR_ACCESS_DENIED},
        {"shared output, any owner", output.data(), output.size(), R | W | ANY, true, TEE_SUCCESS},
        {"nothing", nullptr, 0, R, true, TEE_SUCCESS},
        {"null", nullptr, 4, R, false, TEE_ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The hooks are built anew for each case, and in_force lives just as long as one pass of
        // the loop, so each check runs with its own `shared` setting.
        emu::internal_api::HostHooks hooks;
        hooks.memrefs_shared = c.shared;
        emu::internal_api::ScopedHostHooks in_force(std::move(hooks));
        EXPECT_EQ(TEE_CheckMemoryAccessRights(c.flags, c.buffer, c.size), c.expected);
    }
    // The entries point into vectors local to this test, while instance_ outlives the test body,
    // so they are cleared first.
    memrefs = {};
}

TEST_F(MemoryTest, InstanceDataIsPerInstance)
{
    int mine = 1, theirs = 2;
    EXPECT_EQ(TEE_GetInstanceData(), nullptr);
    TEE_SetInstanceData(&mine);
    {
        emu::internal_api::InstanceContext other(store_);
        emu::internal_api::EnteredInstance entered(other);
        // A new instance starts with null, not with the pointer of the one entered before it.
        EXPECT_EQ(TEE_GetInstanceData(), nullptr);
        TEE_SetInstanceData(&theirs);
        EXPECT_EQ(TEE_GetInstanceData(), &theirs);
    }
    EXPECT_EQ(TEE_GetInstanceData(), &mine);
}

// Does nothing, yet must be a real handler: an ignored signal would not interrupt a system call.
void ignore_signal(int)
{
}

TEST_F(MemoryTest, RandomFillsBuffersToTheEndEvenWhenInterrupted)
{
    // A timer's signals interrupt the kernel mid-buffer, and getrandom() then returns what it
    // has so far: the rest must be asked for again.
    struct sigaction action {
    }, previous{};
    action.sa_handler = ignore_signal; // no SA_RESTART
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
    // The first signal comes after 50 microseconds and then one every 50.
    itimerval every_50us{{0, 50}, {0, 50}}, off{};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every_50us, nullptr), 0);
    std::vector<Bytes> buffers;
    for (int i = 0; i < 8; ++i) {
        // 8388611 bytes each: long enough to be interrupted while filling, and with an odd tail
        // after the last full megabyte.
        buffers.emplace_back((8u << 20) + 3);
        TEE_GenerateRandom(buffers.back().data(), buffers.back().size());
    }
    ::setitimer(ITIMER_REAL, &off, nullptr);
    // Ignoring the signal discards one still pending, before the old disposition is back.
    struct sigaction ignore {};
    // The default action of SIGALRM ends the process, so a late signal must not meet the restored
    // disposition.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGALRM, &ignore, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    // The buffers start as zeros, so a fill that stopped short would leave zeros at the end. That
    // 64 random bytes are all zero by chance can be ruled out in practice.
    for (const Bytes& buffer : buffers)
        EXPECT_NE(Bytes(buffer.end() - 64, buffer.end()), Bytes(64, 0));

    Bytes again(64);
    TEE_GenerateRandom(again.data(), again.size());
    EXPECT_NE(again, Bytes(buffers[0].end() - 64, buffers[0].end()));
    // Null is accepted for an empty buffer only; asking for a single byte there panics.
    TEE_GenerateRandom(nullptr, 0);
    EXPECT_TRUE(panic_of([] { TEE_GenerateRandom(nullptr, 1); }).has_value());
}

} // namespace
} // namespace tahost_test

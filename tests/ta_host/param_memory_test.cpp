// The buffer a TA sees for a memory reference moves between the heap and mappings of its own
// as it grows: whatever it moves through, it keeps its bytes, and what it never held reads as
// zero (a stale byte there would hand one request's data to the next).
#include "param_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using emu::ParamMemory;

bool all_zero(const uint8_t* from, const uint8_t* to)
{
    return std::all_of(from, to, [](uint8_t b) { return b == 0; });
}

TEST(ParamMemory, KeepsItsBytesAndReadsZeroBeyondThem)
{
    const size_t small = 1000, mapped = ParamMemory::MAPPED_FROM + 1, huge = size_t{5} << 20;
    const struct {
        size_t first, shrunk, grown;
    } cases[] = {
        {small, 10, 2 * small}, // on the heap throughout
        {small, 10, mapped},    // from the heap into a mapping
        {mapped, 100, huge},    // a mapping grown in place or moved
        {huge, 4097, huge + 1}, // pages given back, then grown again
        {huge, huge - 1, huge}, // a partial page given back
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " -> " << c.shrunk << " -> " << c.grown);
        ParamMemory memory;
        memory.assign(c.first, 0xA5);
        ASSERT_EQ(memory.size(), c.first);
        memory.resize(c.shrunk);
        memory.resize(c.grown);
        ASSERT_EQ(memory.size(), c.grown);
        EXPECT_TRUE(
            std::all_of(memory.begin(), memory.begin() + c.shrunk, [](uint8_t b) { return b == 0xA5; }));
        EXPECT_TRUE(all_zero(memory.begin() + c.shrunk, memory.end())) << "bytes given up came back";

        ParamMemory copy = memory;
        memory[0] = 1;
        EXPECT_EQ(copy[0], 0xA5) << "a copy has bytes of its own";
        copy.zero();
        EXPECT_TRUE(all_zero(copy.begin(), copy.end()));
        EXPECT_EQ(copy.size(), c.grown);
    }
}

TEST(ParamMemory, ComparesAndConvertsAsAByteVector)
{
    ParamMemory memory{1, 2, 3};
    EXPECT_EQ(memory, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(memory == (std::vector<uint8_t>{1, 2}));
    std::vector<uint8_t> kept = memory;
    EXPECT_EQ(kept, (std::vector<uint8_t>{1, 2, 3}));
    memory = std::vector<uint8_t>(ParamMemory::MAPPED_FROM, 7);
    EXPECT_EQ(memory.size(), ParamMemory::MAPPED_FROM);
    memory.clear();
    EXPECT_TRUE(memory.empty());
    EXPECT_EQ(memory.data(), nullptr);
}

} // namespace

// Test-only: starts like keystow and bumpcheck do, then recurses without end. The guard must
// turn the overflow into its diagnostic and an abort, not a bare SIGSEGV.
#include <common/startup.h>

#include <cstdint>

namespace {

// Endless on purpose.
#pragma GCC diagnostic ignored "-Winfinite-recursion"

// Each frame keeps a buffer alive across the call, so no compiler turns this into a loop.
__attribute__((noinline)) uint64_t descend(uint64_t depth)
{
    volatile uint8_t frame[512];
    frame[depth % sizeof frame] = static_cast<uint8_t>(depth);
    return descend(depth + 1) + frame[(depth * 7) % sizeof frame];
}

} // namespace

int main(int argc, char**)
{
    common::start_process();
    return static_cast<int>(descend(static_cast<uint64_t>(argc)));
}

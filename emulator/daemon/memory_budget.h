// The memory the daemon lets all its clients' requests hold together. A request takes its
// share as its bytes arrive and before its TA runs, and gives it back when it is answered or
// dropped; a request that would pass the budget is refused as a TEE short of memory refuses
// it, and the connection goes on.
#pragma once

#include <atomic>
#include <cstdint>

namespace emu::daemon {

class MemoryBudget {
public:
    explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    uint64_t limit() const { return limit_; }
    uint64_t used() const { return used_.load(std::memory_order_relaxed); }

    // One request's share; given back when it goes. A charge made without a budget (default
    // constructed) is never refused: for decoding where nothing is shared.
    class Charge {
    public:
        Charge() = default;
        explicit Charge(MemoryBudget& budget) : budget_(&budget) {}
        Charge(Charge&& other) noexcept;
        Charge& operator=(Charge&& other) noexcept;
        ~Charge();

        // Takes `bytes` more, or nothing and false when the budget cannot spare them.
        [[nodiscard]] bool grow(uint64_t bytes);
        uint64_t amount() const { return amount_; }

    private:
        MemoryBudget* budget_ = nullptr;
        uint64_t amount_ = 0;
    };

private:
    const uint64_t limit_;
    std::atomic<uint64_t> used_{0};
};

} // namespace emu::daemon

/*
 * Counts the bytes held by all charges in one atomic total, which grow raises and a charge's
 * destructor lowers by its whole amount. Moving a charge hands its amount over and leaves the
 * source empty, so no byte is given back twice.
 */
#include "memory_budget.h"

#include <utility>

namespace emu::daemon {

MemoryBudget::Charge::Charge(Charge&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), amount_(std::exchange(other.amount_, 0))
{
}

MemoryBudget::Charge& MemoryBudget::Charge::operator=(Charge&& other) noexcept
{
    if (this != &other) {
        // Takes the old share and returns it to its budget at the end of this block.
        Charge gone(std::move(*this));
        budget_ = std::exchange(other.budget_, nullptr);
        amount_ = std::exchange(other.amount_, 0);
    }
    return *this;
}

MemoryBudget::Charge::~Charge()
{
    if (budget_ && amount_)
        budget_->used_.fetch_sub(amount_, std::memory_order_relaxed);
}

bool MemoryBudget::Charge::grow(uint64_t bytes)
{
    if (!budget_) {
        amount_ += bytes;
        return true;
    }
    uint64_t used = budget_->used_.load(std::memory_order_relaxed);
    do {
        // Subtracting avoids overflow: with limit 100 and 70 used, 40 more is refused because 70 >
        // 60. A failed exchange reloads used, so the check runs again on the new total.
        if (bytes > budget_->limit_ || used > budget_->limit_ - bytes)
            return false;
    } while (!budget_->used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    amount_ += bytes;
    return true;
}

} // namespace emu::daemon

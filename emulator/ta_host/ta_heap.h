// The memory a TA instance has from TEE_Malloc: every block is known, so a block that is not
// one of them can be refused, and whatever the TA leaves allocated goes with the instance.
#pragma once

#include <cstddef>
#include <unordered_map>

namespace emu::ta_host {

class TaHeap {
public:
    TaHeap() = default;
    ~TaHeap(); // frees (and wipes) every block still allocated
    TaHeap(const TaHeap&) = delete;
    TaHeap& operator=(const TaHeap&) = delete;

    // A zero-filled block, distinct from every other live one even for size 0; nullptr when
    // memory runs out. Never throws.
    void* allocate(size_t size) noexcept;
    // Wipes and frees `block`; false (and nothing done) if it is not a live block of this heap.
    bool release(void* block) noexcept;

private:
    std::unordered_map<void*, size_t> blocks_;
};

} // namespace emu::ta_host

// The memory a TA instance has from TEE_Malloc: every block is known, so a block that is not
// one of them can be refused, and whatever the TA leaves allocated goes with the instance.
//
// A block of base::HUGE_PAGES_FROM bytes or more (a TA's buffer for a whole large payload) is
// a mapping of its own on whole huge pages, as the daemon's other large buffers are: filled
// whole, it costs one page fault per 2 MiB instead of 512.
#pragma once

#include <cstddef>
#include <unordered_map>

namespace emu::internal_api {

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
    // The bytes of all live blocks, as the TA asked for them.
    size_t live_bytes() const noexcept { return live_bytes_; }

private:
    struct Block {
        size_t size;
        size_t mapped; // the length of its own mapping; 0 for a block of the C heap
    };
    static void free_block(void* block, const Block& info) noexcept;

    std::unordered_map<void*, Block> blocks_;
    size_t live_bytes_ = 0;
};

} // namespace emu::internal_api

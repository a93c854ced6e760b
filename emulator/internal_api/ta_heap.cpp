#include "ta_heap.h"

#include <base/huge_pages.h>

#include <openssl/crypto.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace emu::internal_api {
namespace {

// More than any TA could be given (1 TiB; on 32-bit targets, half the address space). Larger
// requests are refused here: a sanitizer's allocator would abort on them rather than answer
// null.
constexpr size_t MAX_BLOCK = sizeof(size_t) > 4 ? size_t{1} << 40 : static_cast<size_t>(PTRDIFF_MAX);
constexpr size_t HUGE_PAGE = base::HUGE_PAGE_SIZE;

// `length` (whole huge pages) of fresh zero memory starting on a huge-page boundary, so that
// every 2 MiB of it can be one huge page; null when there is none.
void* map_huge(size_t length) noexcept
{
    void* mapped =
        ::mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    auto start = reinterpret_cast<uintptr_t>(mapped);
    uintptr_t aligned = (start + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    if (aligned != start)
        ::munmap(mapped, aligned - start);
    if (size_t tail = start + HUGE_PAGE - aligned; tail != 0)
        ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    // Advice only: where the kernel does not allow huge pages, small pages it is.
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

} // namespace

TaHeap::~TaHeap()
{
    for (auto& [block, info] : blocks_)
        free_block(block, info);
}

void TaHeap::free_block(void* block, const Block& info) noexcept
{
    if (info.mapped) {
        // Unmapped pages are gone from the process at once, and the kernel clears them before
        // anyone has them again: wiping them first would only double the cost of a large block.
        ::munmap(block, info.mapped);
        return;
    }
    OPENSSL_cleanse(block, info.size);
    std::free(block);
}

void* TaHeap::allocate(size_t size) noexcept
{
    if (size > MAX_BLOCK)
        return nullptr;
    Block info{size, 0};
    void* block = nullptr;
    if (size >= base::HUGE_PAGES_FROM) {
        info.mapped = (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        block = map_huge(info.mapped);
    } else {
        block = std::calloc(1, size ? size : 1);
    }
    if (!block)
        return nullptr;
    try {
        blocks_.emplace(block, info);
    } catch (const std::bad_alloc&) {
        free_block(block, info);
        return nullptr;
    }
    live_bytes_ += size;
    return block;
}

bool TaHeap::release(void* block) noexcept
{
    auto it = blocks_.find(block);
    if (it == blocks_.end())
        return false;
    free_block(block, it->second);
    live_bytes_ -= it->second.size;
    blocks_.erase(it);
    return true;
}

} // namespace emu::internal_api

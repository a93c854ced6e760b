// The byte buffers that hold a whole file, a plaintext or a blob.
//
// A buffer of 1 MiB or more starts on a 2 MiB boundary and is marked MADV_HUGEPAGE before
// anything touches it, so that the kernel can back it with huge pages: one page fault per
// 2 MiB instead of one per 4 KiB, which is most of the cost of filling a large buffer. Its
// whole huge pages are its own; a last part under 1 MiB stays on small pages, where a huge
// page would cost more memory than it saves time. The memory still comes from operator new
// (aligned), so running out of it ends the program the way every other allocation does.
// Smaller buffers are plain operator new.
#pragma once

#include <base/huge_pages.h>

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace base {

// What a buffer of `bytes` occupies: whole huge pages, the last one only if at least half of
// it is used.
constexpr size_t huge_page_span(size_t bytes)
{
    const size_t whole = bytes / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE;
    return bytes - whole >= HUGE_PAGES_FROM ? whole + HUGE_PAGE_SIZE : bytes;
}

template <typename T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t n)
    {
        const size_t bytes = n * sizeof(T);
        if (bytes < HUGE_PAGES_FROM)
            return static_cast<T*>(::operator new(bytes));
        const size_t span = huge_page_span(bytes);
        void* p = ::operator new (span, std::align_val_t{HUGE_PAGE_SIZE});
        // Advice only: where the kernel does not allow it, the buffer simply gets small pages.
        ::madvise(p, span / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }

    void deallocate(T* p, size_t n) noexcept
    {
        if (n * sizeof(T) < HUGE_PAGES_FROM)
            ::operator delete(p);
        else
            ::operator delete (p, std::align_val_t{HUGE_PAGE_SIZE});
    }

    friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) { return true; }
};

using ByteBuffer = std::vector<uint8_t, HugePageAllocator<uint8_t>>;

} // namespace base

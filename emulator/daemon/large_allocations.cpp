// The daemon's allocation functions. A large block (a TA's TEE_Malloc of a buffer it fills
// whole, say) costs mostly page faults: one per 4 KiB of freshly mapped memory. From 1 MiB
// up, a block is therefore rounded up to whole 2 MiB pages, starts on a 2 MiB boundary and is
// marked MADV_HUGEPAGE before anything touches it (advice only: where the kernel does not
// allow it, small pages it is). Such a block is a mapping of its own that goes back to the
// system when it is freed, so the daemon returns to its idle size after every call: the
// allocator's adaptive threshold, which would keep freed blocks of up to 32 MiB in the heap,
// is fixed. The memory references themselves do not come from here: they are mappings that
// cost only what is written into them (param_memory.h), since a client declares their size.
//
// Linked into keystow-teed only; every other program keeps the C library's allocator.
#include <base/huge_pages.h>

#include <malloc.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t HUGE_PAGE = base::HUGE_PAGE_SIZE;
constexpr std::size_t LARGE_FROM = base::HUGE_PAGES_FROM;
constexpr int OWN_MAPPING_FROM = 256 << 10;

void* allocate(std::size_t size, std::size_t alignment)
{
    if (size >= LARGE_FROM && size <= SIZE_MAX - HUGE_PAGE) {
        std::size_t rounded = (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        void* p = nullptr;
        if (::posix_memalign(&p, alignment > HUGE_PAGE ? alignment : HUGE_PAGE, rounded) != 0)
            return nullptr;
        ::madvise(p, rounded, MADV_HUGEPAGE);
        return p;
    }
    if (alignment <= alignof(std::max_align_t))
        return std::malloc(size ? size : 1);
    void* p = nullptr;
    return ::posix_memalign(&p, alignment, size ? size : 1) == 0 ? p : nullptr;
}

void* allocate_or_throw(std::size_t size, std::size_t alignment)
{
    if (void* p = allocate(size, alignment))
        return p;
    throw std::bad_alloc();
}

// Before main: a fixed threshold turns the adaptive one off.
const bool threshold_fixed = ::mallopt(M_MMAP_THRESHOLD, OWN_MAPPING_FROM) == 1;

} // namespace

void* operator new(std::size_t size)
{
    return allocate_or_throw(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size)
{
    return allocate_or_throw(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t alignment)
{
    return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocate(size, static_cast<std::size_t>(alignment));
}

#include <base/free_deallocation.inc>

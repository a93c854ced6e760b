// Allocation failure ends the process: "memory allocation of N bytes failed", then abort.
// Replacing the global allocation functions catches every allocation of the program in
// one place; nothing above has to check for a null pointer or a thrown std::bad_alloc.
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace {

[[noreturn]] void allocation_failed(std::size_t size)
{
    // No allocation and no formatting library here: memory has just run out.
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + size % 10);
        size /= 10;
    } while (size != 0);
    static const char prefix[] = "memory allocation of ";
    static const char suffix[] = " bytes failed\n";
    (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
    (void)!::write(STDERR_FILENO, p, static_cast<std::size_t>(end - p));
    (void)!::write(STDERR_FILENO, suffix, sizeof suffix - 1);
    std::abort();
}

void* allocate(std::size_t size)
{
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    allocation_failed(size);
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment)
{
    void* p = nullptr;
    auto align = static_cast<std::size_t>(alignment);
    if (align < sizeof(void*))
        align = sizeof(void*);
    if (::posix_memalign(&p, align, size == 0 ? 1 : size) == 0)
        return p;
    allocation_failed(size);
}

} // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment)
{
    return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return allocate_aligned(size, alignment);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}

#include <base/free_deallocation.inc>

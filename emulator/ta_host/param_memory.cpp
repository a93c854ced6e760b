#include "param_memory.h"

#include <base/huge_pages.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace emu {
namespace {

using base::HUGE_PAGES_FROM;
constexpr size_t HUGE_PAGE = base::HUGE_PAGE_SIZE;

size_t page_size()
{
    static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// The length a mapping of `size` bytes spans: whole pages, and from HUGE_PAGES_FROM up whole
// huge pages, which a buffer filled whole pays for with one fault per 2 MiB instead of 512.
size_t mapping_length(size_t size)
{
    size_t unit = size >= HUGE_PAGES_FROM ? HUGE_PAGE : page_size();
    return (size + unit - 1) / unit * unit;
}

void advise(void* start, size_t length)
{
    // Advice only: where the kernel does not allow huge pages, small pages it is.
    if (length >= HUGE_PAGE)
        ::madvise(start, length, MADV_HUGEPAGE);
}

} // namespace

ParamMemory::ParamMemory(std::initializer_list<uint8_t> bytes)
{
    assign(bytes.begin(), bytes.end());
}

ParamMemory::ParamMemory(const ParamMemory& other)
{
    resize(other.size_);
    if (other.size_)
        std::memcpy(data_, other.data_, other.size_);
}

ParamMemory::ParamMemory(ParamMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)), mapped_(std::exchange(other.mapped_, false))
{
}

ParamMemory& ParamMemory::operator=(const ParamMemory& other)
{
    if (this != &other)
        *this = ParamMemory(other);
    return *this;
}

ParamMemory& ParamMemory::operator=(ParamMemory&& other) noexcept
{
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

ParamMemory& ParamMemory::operator=(std::span<const uint8_t> bytes)
{
    assign(bytes.begin(), bytes.end());
    return *this;
}

ParamMemory& ParamMemory::operator=(std::initializer_list<uint8_t> bytes)
{
    assign(bytes.begin(), bytes.end());
    return *this;
}

ParamMemory::~ParamMemory()
{
    release();
}

void ParamMemory::release() noexcept
{
    if (mapped_)
        ::munmap(data_, capacity_);
    else
        std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    mapped_ = false;
}

void ParamMemory::clear() noexcept
{
    release();
}

bool ParamMemory::try_resize(size_t size) noexcept
{
    if (size <= capacity_) {
        if (size < size_)
            zero_range(size, size_);
        size_ = size;
        return true;
    }
    if (!mapped_ && size < MAPPED_FROM) {
        void* grown = std::realloc(data_, size);
        if (!grown)
            return false;
        data_ = static_cast<uint8_t*>(grown);
        std::memset(data_ + capacity_, 0, size - capacity_);
        capacity_ = size_ = size;
        return true;
    }
    if (size > SIZE_MAX - HUGE_PAGE)
        return false;
    const size_t length = mapping_length(size);
    void* grown = mapped_
                      ? ::mremap(data_, capacity_, length, MREMAP_MAYMOVE)
                      : ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED)
        return false;
    advise(grown, length);
    if (!mapped_) {
        if (size_)
            std::memcpy(grown, data_, size_);
        std::free(data_);
        mapped_ = true;
    }
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = length;
    size_ = size;
    return true;
}

size_t ParamMemory::footprint_after(size_t size) const noexcept
{
    if (size <= capacity_)
        return capacity_;
    if (!mapped_ && size < MAPPED_FROM)
        return size;
    return size > SIZE_MAX - HUGE_PAGE ? SIZE_MAX : mapping_length(size);
}

void ParamMemory::resize(size_t size)
{
    if (!try_resize(size))
        throw std::bad_alloc();
}

void ParamMemory::assign(size_t size, uint8_t value)
{
    ParamMemory fresh;
    fresh.resize(size);
    if (value != 0)
        std::memset(fresh.data_, value, size);
    *this = std::move(fresh);
}

void ParamMemory::zero() noexcept
{
    zero_range(0, size_);
}

void ParamMemory::zero_range(size_t from, size_t to) noexcept
{
    if (from >= to)
        return;
    if (!mapped_) {
        std::memset(data_ + from, 0, to - from);
        return;
    }
    // Whole pages go back to the system (they read as zeros after); only the partial pages
    // at either end are written.
    const size_t page = page_size();
    size_t first_whole = (from + page - 1) / page * page;
    size_t end_whole = to / page * page;
    if (first_whole >= end_whole) {
        std::memset(data_ + from, 0, to - from);
        return;
    }
    std::memset(data_ + from, 0, first_whole - from);
    if (::madvise(data_ + first_whole, end_whole - first_whole, MADV_DONTNEED) != 0)
        std::memset(data_ + first_whole, 0, end_whole - first_whole);
    std::memset(data_ + end_whole, 0, to - end_whole);
}

bool operator==(const ParamMemory& memory, std::span<const uint8_t> bytes) noexcept
{
    return memory.size() == bytes.size() &&
           (bytes.empty() || std::memcmp(memory.data(), bytes.data(), bytes.size()) == 0);
}

} // namespace emu

// The bytes of one memory reference as a TA sees them: a contiguous buffer that costs memory
// only where bytes have been written into it.
//
// A buffer of MAPPED_FROM bytes or more is an anonymous mapping of its own. The kernel backs
// its pages on the first write, and until then every read sees its shared zero page, so an
// output buffer costs what the TA writes into it and an input buffer what has arrived, however
// large either was declared. A smaller buffer lives on the heap, where allocations are reused
// and cost no fresh page faults. The buffer behaves as a byte vector otherwise, so that TAs
// and tests can fill and read it as they would a std::vector<uint8_t>.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <vector>

namespace emu {

class ParamMemory {
public:
    using value_type = uint8_t;
    using iterator = uint8_t*;
    using const_iterator = const uint8_t*;

    // From here up a buffer is a mapping of its own (the daemon's allocator hands out blocks
    // this large as mappings too, so nothing smaller is worth a system call).
    static constexpr size_t MAPPED_FROM = size_t{256} << 10;

    ParamMemory() noexcept = default;
    ParamMemory(std::initializer_list<uint8_t> bytes);
    ParamMemory(const ParamMemory& other);
    ParamMemory(ParamMemory&& other) noexcept;
    ParamMemory& operator=(const ParamMemory& other);
    ParamMemory& operator=(ParamMemory&& other) noexcept;
    ParamMemory& operator=(std::span<const uint8_t> bytes);
    ParamMemory& operator=(std::initializer_list<uint8_t> bytes);
    ~ParamMemory();

    // Makes the buffer `size` bytes long, keeping what it held up to there; bytes past what it
    // held read as zero. Growing a mapping moves no bytes (mremap), and nothing new is touched.
    // False, with the buffer as it was, when the memory cannot be had.
    [[nodiscard]] bool try_resize(size_t size) noexcept;
    // As try_resize, throwing std::bad_alloc instead.
    void resize(size_t size);
    // `size` bytes of `value`; zeros cost nothing until written.
    void assign(size_t size, uint8_t value);
    template <std::forward_iterator It>
    void assign(It first, It last)
    {
        ParamMemory fresh;
        fresh.resize(static_cast<size_t>(std::distance(first, last)));
        std::copy(first, last, fresh.data_);
        *this = std::move(fresh);
    }
    // The most memory the buffer can hold resident: its heap block, or its mapping whole. A
    // mapping of HUGE_PAGES_FROM bytes or more spans whole huge pages, and the kernel backs a
    // whole one at the first byte written into it, so this can be near twice the size.
    size_t footprint() const noexcept { return capacity_; }
    // What footprint() becomes after a try_resize(size) that succeeds.
    size_t footprint_after(size_t size) const noexcept;
    // Every byte zero again; the pages a mapping had go back to the system.
    void zero() noexcept;
    void clear() noexcept;

    uint8_t* data() noexcept { return data_; }
    const uint8_t* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    uint8_t* begin() noexcept { return data_; }
    uint8_t* end() noexcept { return data_ + size_; }
    const uint8_t* begin() const noexcept { return data_; }
    const uint8_t* end() const noexcept { return data_ + size_; }
    uint8_t& operator[](size_t i) noexcept { return data_[i]; }
    const uint8_t& operator[](size_t i) const noexcept { return data_[i]; }
    std::span<uint8_t> bytes() noexcept { return {data_, size_}; }
    std::span<const uint8_t> bytes() const noexcept { return {data_, size_}; }

    // A copy, for callers that keep the bytes beyond the call.
    operator std::vector<uint8_t>() const { return {begin(), end()}; }
    friend bool operator==(const ParamMemory& memory, std::span<const uint8_t> bytes) noexcept;

private:
    // Gives [from, to) back as zeros, where it is no longer part of the buffer.
    void zero_range(size_t from, size_t to) noexcept;
    void release() noexcept;

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0; // bytes past size_ up to here are zero
    bool mapped_ = false;
};

} // namespace emu

#include "ta_heap.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace emu::ta_host {
namespace {

// More than any TA could be given (1 TiB; on 32-bit targets, half the address space). Larger
// requests are refused here: a sanitizer's allocator would abort on them rather than answer
// null.
constexpr size_t MAX_BLOCK =
    sizeof(size_t) > 4 ? size_t{1} << 40 : static_cast<size_t>(PTRDIFF_MAX);

} // namespace

TaHeap::~TaHeap()
{
    for (auto& [block, size] : blocks_) {
        OPENSSL_cleanse(block, size);
        std::free(block);
    }
}

void* TaHeap::allocate(size_t size) noexcept
{
    if (size > MAX_BLOCK)
        return nullptr;
    void* block = std::calloc(1, size ? size : 1);
    if (!block)
        return nullptr;
    try {
        blocks_.emplace(block, size);
    } catch (const std::bad_alloc&) {
        std::free(block);
        return nullptr;
    }
    return block;
}

bool TaHeap::release(void* block) noexcept
{
    auto it = blocks_.find(block);
    if (it == blocks_.end())
        return false;
    OPENSSL_cleanse(block, it->second);
    std::free(block);
    blocks_.erase(it);
    return true;
}

} // namespace emu::ta_host

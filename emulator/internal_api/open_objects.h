// Which persistent objects of one TA are open, and with which flags. Several handles may be
// open on one object at once, across the TA's instances, as long as: if any of them has read
// (write) access, all of them allow shared reading (writing); and write-meta access, which
// may delete the object, is never shared.
#pragma once

#include <tee_internal_api.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace emu::internal_api {

// Whether a handle opened with `requested` flags may coexist with one opened with `held`.
bool may_share(uint32_t held, uint32_t requested);

class OpenObjects : public std::enable_shared_from_this<OpenObjects> {
    using Entries = std::multimap<std::vector<uint8_t>, uint32_t>;

public:
    // One open handle's place in the set; leaving it closes the handle's share.
    class Claim {
    public:
        Claim(Claim&& other) noexcept : owner_(std::move(other.owner_)), entry_(other.entry_) {}
        Claim& operator=(Claim&& other) noexcept;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim() { release(); }

    private:
        friend class OpenObjects;
        Claim(std::shared_ptr<OpenObjects> owner, Entries::iterator entry)
            : owner_(std::move(owner)), entry_(entry)
        {
        }
        void release() noexcept;

        std::shared_ptr<OpenObjects> owner_;
        Entries::iterator entry_;
    };

    static std::shared_ptr<OpenObjects> create() { return std::make_shared<OpenObjects>(); }

    // TEE_ERROR_ACCESS_CONFLICT when a handle already open on `object_id` rules this one out.
    // Throws std::bad_alloc.
    std::expected<Claim, TEE_Result> claim(std::span<const uint8_t> object_id, uint32_t flags);

private:
    std::mutex mutex_;
    Entries entries_;
};

} // namespace emu::internal_api

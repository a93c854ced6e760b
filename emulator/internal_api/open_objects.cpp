/*
 * Keeps open handles as multimap entries: a claim is checked against each entry held under the
 * same ID, then adds its own, which the Claim erases when released.
 */
#include "open_objects.h"

namespace emu::internal_api {

bool may_share(uint32_t held, uint32_t requested)
{
    uint32_t both = held | requested;
    if (both & TEE_DATA_FLAG_ACCESS_WRITE_META)
        return false;
    // Both sides must set the share flag: a held reader with SHARE_READ still conflicts with a
    // request whose flags are 0.
    auto shared = [&](uint32_t flag) { return (held & requested & flag) != 0; };
    if ((both & TEE_DATA_FLAG_ACCESS_READ) && !shared(TEE_DATA_FLAG_SHARE_READ))
        return false;
    if ((both & TEE_DATA_FLAG_ACCESS_WRITE) && !shared(TEE_DATA_FLAG_SHARE_WRITE))
        return false;
    return true;
}

OpenObjects::Claim& OpenObjects::Claim::operator=(Claim&& other) noexcept
{
    if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
        entry_ = other.entry_;
    }
    return *this;
}

void OpenObjects::Claim::release() noexcept
{
    if (!owner_)
        return;
    {
        // The lock must end before the reset below, which may destroy the set and this mutex with
        // it.
        std::lock_guard lock(owner_->mutex_);
        owner_->entries_.erase(entry_);
    }
    owner_.reset();
}

std::expected<OpenObjects::Claim, TEE_Result> OpenObjects::claim(std::span<const uint8_t> object_id,
                                                                 uint32_t flags)
{
    std::vector<uint8_t> key(object_id.begin(), object_id.end());
    // Check and insertion share one lock, so two conflicting claims cannot both pass.
    std::lock_guard lock(mutex_);
    auto [first, last] = entries_.equal_range(key);
    for (auto it = first; it != last; ++it)
        if (!may_share(it->second, flags))
            return std::unexpected(TEE_ERROR_ACCESS_CONFLICT);
    auto entry = entries_.emplace(std::move(key), flags);
    return Claim(shared_from_this(), entry);
}

} // namespace emu::internal_api

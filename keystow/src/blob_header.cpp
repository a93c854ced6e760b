/*
 * Checks the fixed fields of a blob's header and returns its counter. Nothing is authenticated
 * here, so success speaks only for the layout.
 */
#include "blob_header.h"

#include "sealing_ta_interface.h"

#include <base/byte_order.h>

#include <algorithm>

namespace keystow {

std::expected<uint64_t, SealError> parse_blob_header(std::span<const uint8_t> blob)
{
    // Comes first because the reads below rely on this length; a blob of exactly BLOB_OVERHEAD
    // bytes, sealed from empty content, passes.
    if (blob.size() < BLOB_OVERHEAD)
        return std::unexpected(SealError::BlobTooShort);
    if (!std::equal(std::begin(BLOB_MAGIC), std::end(BLOB_MAGIC), blob.begin() + BLOB_MAGIC_OFFSET))
        return std::unexpected(SealError::BadMagic);
    if (blob[BLOB_VERSION_OFFSET] != BLOB_VERSION)
        return std::unexpected(SealError::UnsupportedVersion);
    if (blob[BLOB_ALGORITHM_OFFSET] != BLOB_ALGORITHM)
        return std::unexpected(SealError::UnsupportedAlgorithm);
    const auto flags = blob.subspan(BLOB_FLAGS_OFFSET, BLOB_FLAGS_SIZE);
    // One non-zero byte is enough to refuse.
    if (std::ranges::any_of(flags, [](uint8_t byte) { return byte != 0; }))
        return std::unexpected(SealError::UnknownFlags);
    return base::load_be64(blob.subspan(BLOB_COUNTER_OFFSET, BLOB_COUNTER_SIZE));
}

} // namespace keystow

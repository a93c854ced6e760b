#include "blob_header.h"

#include "sealing_ta_interface.h"

#include <base/byte_order.h>

#include <algorithm>

namespace keystow {

std::expected<uint64_t, SealError> parse_blob_header(std::span<const uint8_t> blob)
{
    if (blob.size() < BLOB_OVERHEAD)
        return std::unexpected(SealError::BlobTooShort);
    if (!std::equal(std::begin(BLOB_MAGIC), std::end(BLOB_MAGIC), blob.begin()))
        return std::unexpected(SealError::BadMagic);
    if (blob[4] != BLOB_VERSION)
        return std::unexpected(SealError::UnsupportedVersion);
    if (blob[5] != BLOB_ALGORITHM)
        return std::unexpected(SealError::UnsupportedAlgorithm);
    if (blob[6] != 0 || blob[7] != 0)
        return std::unexpected(SealError::UnknownFlags);
    return base::load_be64(blob.subspan(16, 8));
}

} // namespace keystow

// keystow::parse_blob_header on any bytes: accepted exactly when length, magic, version,
// algorithm and flags are right (checked here independently), and then the counter is bytes
// 16..24 big-endian; refused with the first failing check otherwise.
#include "fuzz_check.h"

#include <blob_header.h>

#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> blob(data, size);
    const auto parsed = keystow::parse_blob_header(blob);
    using keystow::SealError;
    SealError expected_error = SealError::BlobTooShort;
    bool valid = false;
    if (size < 52)
        expected_error = SealError::BlobTooShort;
    else if (data[0] != 'K' || data[1] != 'S' || data[2] != 'T' || data[3] != 'W')
        expected_error = SealError::BadMagic;
    else if (data[4] != 1)
        expected_error = SealError::UnsupportedVersion;
    else if (data[5] != 1)
        expected_error = SealError::UnsupportedAlgorithm;
    else if (data[6] != 0 || data[7] != 0)
        expected_error = SealError::UnknownFlags;
    else
        valid = true;
    FUZZ_CHECK(parsed.has_value() == valid);
    if (valid) {
        uint64_t counter = 0;
        for (size_t i = 16; i < 24; ++i)
            counter = counter << 8 | data[i];
        FUZZ_CHECK(*parsed == counter);
    } else {
        FUZZ_CHECK(parsed.error() == expected_error);
        FUZZ_CHECK(!keystow::text_of(parsed.error()).empty());
    }
    return 0;
}

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keystow {

// keystow's own error kinds. Kinds 0 to 4 come from the blob-header check; a failure the TA
// reports is never turned into one of these.
enum class SealError : uint8_t {
    BlobTooShort,
    BadMagic,
    UnsupportedVersion,
    UnsupportedAlgorithm,
    UnknownFlags,
    WrongDevice,
    ReplayedBlob,
    CounterOverflow,
    AuthenticationFailed,
    OutputBufferTooSmall,
    PlaintextTooLarge,
};

std::string_view text_of(SealError error);

// Appends the text form (the text alone, no prefix or punctuation) to `out`.
void append_text(std::string& out, SealError error);

} // namespace keystow

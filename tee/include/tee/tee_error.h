// The error value of every failing step of the TEE access layer, with a fixed English text
// per result code and the one-line display text both programs show.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tee {

// One member per result code of the GlobalPlatform TEE Client API, plus Unknown for any
// other non-zero code.
enum class TeeErrorKind : uint8_t {
    Generic,
    AccessDenied,
    Cancel,
    AccessConflict,
    ExcessData,
    BadFormat,
    BadParameters,
    BadState,
    ItemNotFound,
    NotImplemented,
    NotSupported,
    NoData,
    OutOfMemory,
    Busy,
    Communication,
    Security,
    ShortBuffer,
    ExternalCancel,
    TargetDead,
    Unknown,
};

// The result code of a kind; 0 for Unknown, which stands for every other code.
uint32_t code_of(TeeErrorKind kind);
TeeErrorKind kind_of(uint32_t code);

// Return origin shown for an origin libteec reports outside 1..4 (0 included).
inline constexpr uint32_t ORIGIN_OTHER = 5;

struct TeeError {
    uint32_t origin = 0; // 0: no origin (context creation, UUID text); 1..4 as reported; 5: other
    TeeErrorKind kind = TeeErrorKind::Unknown;
    uint32_t raw_code = 0; // the code as libteec returned it; 0 for the UUID-text error

    // Success for TEEC_SUCCESS (whatever the origin), else the error of that code and origin.
    static std::expected<void, TeeError> from_result(uint32_t code, uint32_t origin);

    std::string_view message() const;
    // "<message> (error code 0x<code>, origin 0x<origin>)"
    std::string display_text() const;

    bool operator==(const TeeError&) const = default;
};

} // namespace tee

/*
 * Turns result codes into error kinds and kinds into text, all from one constant table.
 * from_result makes a TeeError of a non-zero code through kind_of; message, code_of and
 * display_text then index the table with the kind. Nothing here changes shared state, so the calls
 * need no order.
 */
#include <tee/tee_error.h>

#include <fmt/format.h>

#include <array>

namespace tee {
namespace {

struct KindEntry {
    uint32_t code;
    std::string_view message;
};

// Indexed by TeeErrorKind.
constexpr std::array<KindEntry, 20> KINDS = {{
    {0xFFFF0000, "Non-specific cause."},
    {0xFFFF0001, "Access privileges are not sufficient."},
    {0xFFFF0002, "The operation was canceled."},
    {0xFFFF0003, "Concurrent accesses caused conflict."},
    {0xFFFF0004, "Too much data for the requested operation was passed."},
    {0xFFFF0005, "Input data was of invalid format."},
    {0xFFFF0006, "Input parameters were invalid."},
    {0xFFFF0007, "Operation is not valid in the current state."},
    {0xFFFF0008, "The requested data item is not found."},
    {0xFFFF0009, "The requested operation should exist but is not yet implemented."},
    {0xFFFF000A, "The requested operation is valid but is not supported in this implementation."},
    {0xFFFF000B, "Expected data was missing."},
    {0xFFFF000C, "System ran out of resources."},
    {0xFFFF000D, "The system is busy working on something else."},
    {0xFFFF000E, "Communication with a remote party failed."},
    {0xFFFF000F, "A security fault was detected."},
    {0xFFFF0010, "The supplied buffer is too short for the generated output."},
    {0xFFFF0011, "Undocumented."},
    {0xFFFF3024, "Trusted Application has panicked during the operation."},
    {0, "Unknown error."},
}};

// Catches a missing or surplus row but not two swapped ones: a new kind needs its row at its own
// enum position.
static_assert(KINDS.size() == static_cast<size_t>(TeeErrorKind::Unknown) + 1);

} // namespace

uint32_t code_of(TeeErrorKind kind)
{
    return KINDS[static_cast<size_t>(kind)].code;
}

TeeErrorKind kind_of(uint32_t code)
{
    // These codes run in enum order, so the offset is the kind: 0xFFFF000C gives 12, OutOfMemory.
    // Reordering the first 18 enumerators would break this.
    if (code >= 0xFFFF0000 && code <= 0xFFFF0011)
        return static_cast<TeeErrorKind>(code - 0xFFFF0000);
    if (code == 0xFFFF3024)
        return TeeErrorKind::TargetDead;
    return TeeErrorKind::Unknown;
}

std::expected<void, TeeError> TeeError::from_result(uint32_t code, uint32_t origin)
{
    if (code == 0)
        return {};
    // Origins 0 and 9 both become 5, which leaves 0 to errors that have no origin.
    uint32_t shown_origin = (origin >= 1 && origin <= 4) ? origin : ORIGIN_OTHER;
    return std::unexpected(TeeError{shown_origin, kind_of(code), code});
}

std::string_view TeeError::message() const
{
    return KINDS[static_cast<size_t>(kind)].message;
}

std::string TeeError::display_text() const
{
    // Unknown has code 0 in the table, so only the raw code says what came back. Other kinds use
    // the table, because the UUID-text error has raw code 0 and must still show 0xffff0005.
    uint32_t code = kind == TeeErrorKind::Unknown ? raw_code : code_of(kind);
    return fmt::format("{} (error code 0x{:x}, origin 0x{:x})", message(), code, origin);
}

} // namespace tee

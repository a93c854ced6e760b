/*
 * Parses UUID text through the base library and turns a failed parse into a TeeError.
 */
#include <tee/uuid.h>

#include <base/uuid_text.h>

namespace tee {

std::expected<TEEC_UUID, TeeError> uuid_from_text(std::string_view text)
{
    auto uuid = base::parse_uuid_as<TEEC_UUID>(text);
    if (!uuid)
        return std::unexpected(TeeError{0, TeeErrorKind::BadFormat, 0});
    return *uuid;
}

} // namespace tee

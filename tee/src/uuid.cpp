#include <tee/uuid.h>

#include <uuid/uuid.h>

#include <string>

namespace tee {

std::expected<TEEC_UUID, TeeError> uuid_from_text(std::string_view text)
{
    const TeeError bad_format{0, TeeErrorKind::BadFormat, 0};
    // uuid_parse reads a NUL-terminated string and accepts exactly the hyphenated form;
    // the length check keeps a text with an embedded NUL from passing as its prefix.
    if (text.size() != 36)
        return std::unexpected(bad_format);
    std::string terminated(text);
    uuid_t bytes;
    if (uuid_parse(terminated.c_str(), bytes) != 0)
        return std::unexpected(bad_format);

    TEEC_UUID uuid{};
    uuid.timeLow = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
    uuid.timeMid = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    uuid.timeHiAndVersion = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i)
        uuid.clockSeqAndNode[i] = bytes[8 + i];
    return uuid;
}

} // namespace tee

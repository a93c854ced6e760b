/*
 * Turns a TEE_UUID into bytes and text by shifting its fields, so the result does not depend on
 * the host's byte order.
 */
#include "tee_uuid.h"

namespace emu::ta_host {

std::array<uint8_t, 16> uuid_bytes(const TEE_UUID& uuid)
{
    std::array<uint8_t, 16> out{};
    // Shifts of 24, 16, 8 and 0: 0x12345678 gives 12 34 56 78.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(uuid.timeLow >> (24 - 8 * i));
    out[4] = static_cast<uint8_t>(uuid.timeMid >> 8);
    out[5] = static_cast<uint8_t>(uuid.timeMid);
    out[6] = static_cast<uint8_t>(uuid.timeHiAndVersion >> 8);
    out[7] = static_cast<uint8_t>(uuid.timeHiAndVersion);
    for (int i = 0; i < 8; ++i)
        out[8 + i] = uuid.clockSeqAndNode[i];
    return out;
}

std::string uuid_text(const TEE_UUID& uuid)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    int index = 0;
    for (uint8_t byte : uuid_bytes(uuid)) {
        // Hyphens go before bytes 4, 6, 8 and 10, which makes the groups 8-4-4-4-12 digits long.
        if (index == 4 || index == 6 || index == 8 || index == 10)
            out += '-';
        out += digits[byte >> 4];
        out += digits[byte & 15];
        ++index;
    }
    return out;
}

} // namespace emu::ta_host

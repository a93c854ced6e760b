// The info reply as the TA's 32 bytes may come back: decode_info and format_info_line never
// read outside the reply, and the line shows exactly the fields, re-derived here.
#include "fuzz_check.h"

#include <sealing_client.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 32)
        return -1; // not a reply the client could receive
    const std::span<const uint8_t, 32> reply(data, 32);
    const keystow::InfoRecord info = keystow::decode_info(reply);
    const std::string line = keystow::format_info_line(info);

    auto be = [&](size_t offset, size_t length) {
        uint64_t v = 0;
        for (size_t i = 0; i < length; ++i)
            v = v << 8 | data[offset + i];
        return v;
    };
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "info: ver=1.0 flags=0x%04x dev_tag=%02x%02x%02x%02x%02x%02x%02x%02x seal_floor=%llu "
                  "accepted=%llu provisioned=%s\n",
                  static_cast<unsigned>(be(2, 2)), data[4], data[5], data[6], data[7], data[8], data[9],
                  data[10], data[11], static_cast<unsigned long long>(be(12, 8)),
                  static_cast<unsigned long long>(be(20, 8)), (data[3] & 1) ? "true" : "false");
    FUZZ_CHECK(line == expected);
    return 0;
}

// The sealing TA's protocol as keystow names it. The values, and the layouts of the info
// reply, the blob and the self-test bitmap, are the TA's contract (sealing_ta_protocol.h),
// which the TA itself is built with.
#pragma once

#include <sealing_ta_protocol.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace keystow {

inline constexpr std::string_view SEALING_TA_UUID = SEALING_TA_UUID_TEXT;

enum class SealingTaCommand : uint32_t {
    Info = SEALING_TA_CMD_INFO,
    Provision = SEALING_TA_CMD_PROVISION,
    Seal = SEALING_TA_CMD_SEAL,
    Unseal = SEALING_TA_CMD_UNSEAL,
    Rotate = SEALING_TA_CMD_ROTATE,
    Zeroize = SEALING_TA_CMD_ZEROIZE,
    SelfTest = SEALING_TA_CMD_SELFTEST,
};

inline constexpr size_t BLOB_OVERHEAD = SEALING_TA_BLOB_OVERHEAD;
inline constexpr size_t BLOB_HEADER_SIZE = SEALING_TA_BLOB_HEADER_SIZE;
inline constexpr size_t INFO_REPLY_SIZE = SEALING_TA_INFO_SIZE;
inline constexpr size_t SELFTEST_REPLY_SIZE = SEALING_TA_SELFTEST_SIZE;

inline constexpr uint8_t BLOB_MAGIC[4] = {SEALING_TA_BLOB_MAGIC[0], SEALING_TA_BLOB_MAGIC[1],
                                          SEALING_TA_BLOB_MAGIC[2], SEALING_TA_BLOB_MAGIC[3]};
inline constexpr uint8_t BLOB_VERSION = SEALING_TA_BLOB_VERSION;
inline constexpr uint8_t BLOB_ALGORITHM = SEALING_TA_BLOB_ALGORITHM;

inline constexpr uint16_t INFO_FLAG_PROVISIONED = SEALING_TA_INFO_FLAG_PROVISIONED;
inline constexpr uint16_t INFO_FLAG_REPLAY_PROTECTED = SEALING_TA_INFO_FLAG_REPLAY_PROTECTED;

inline constexpr uint64_t SELFTEST_SEAL = SEALING_TA_SELFTEST_SEAL;
inline constexpr uint64_t SELFTEST_UNSEAL = SEALING_TA_SELFTEST_UNSEAL;
inline constexpr uint64_t SELFTEST_MATCH = SEALING_TA_SELFTEST_MATCH;
inline constexpr uint64_t SELFTEST_TAMPER_REJECTED = SEALING_TA_SELFTEST_TAMPER_REJECTED;
inline constexpr uint64_t SELFTEST_ROLLBACK_REJECTED = SEALING_TA_SELFTEST_ROLLBACK_REJECTED;
inline constexpr uint64_t SELFTEST_PASS_MASK = SEALING_TA_SELFTEST_PASS_MASK;

} // namespace keystow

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

// The values go to the TA unchanged as its 32-bit command ids, so a new command needs its define
// in the protocol header first.
enum class SealingTaCommand : uint32_t {
    Info = SEALING_TA_CMD_INFO,
    Provision = SEALING_TA_CMD_PROVISION,
    Seal = SEALING_TA_CMD_SEAL,
    Unseal = SEALING_TA_CMD_UNSEAL,
    Rotate = SEALING_TA_CMD_ROTATE,
    Zeroize = SEALING_TA_CMD_ZEROIZE,
    SelfTest = SEALING_TA_CMD_SELFTEST,
};

// Header 24, nonce 12 and tag 16 make 52, whatever the plaintext length: 43 bytes seal to 95.
inline constexpr size_t BLOB_OVERHEAD = SEALING_TA_BLOB_OVERHEAD;
inline constexpr size_t INFO_REPLY_SIZE = SEALING_TA_INFO_SIZE;
inline constexpr size_t SELFTEST_REPLY_SIZE = SEALING_TA_SELFTEST_SIZE;

// One size serves both layouts: the device tag sits at [4,12) in the info reply and at [8,16) in
// the blob.
inline constexpr size_t DEV_TAG_SIZE = SEALING_TA_DEV_TAG_SIZE;

// Listed byte by byte because the macro is a string literal: "KSTW" has a fifth, terminating byte,
// which does not fit an array of four and is not part of the blob.
inline constexpr uint8_t BLOB_MAGIC[SEALING_TA_BLOB_MAGIC_SIZE] = {
    SEALING_TA_BLOB_MAGIC[0], SEALING_TA_BLOB_MAGIC[1], SEALING_TA_BLOB_MAGIC[2], SEALING_TA_BLOB_MAGIC[3]};
inline constexpr uint8_t BLOB_VERSION = SEALING_TA_BLOB_VERSION;
inline constexpr uint8_t BLOB_ALGORITHM = SEALING_TA_BLOB_ALGORITHM;
inline constexpr size_t BLOB_MAGIC_OFFSET = SEALING_TA_BLOB_MAGIC_OFFSET;
inline constexpr size_t BLOB_VERSION_OFFSET = SEALING_TA_BLOB_VERSION_OFFSET;
inline constexpr size_t BLOB_ALGORITHM_OFFSET = SEALING_TA_BLOB_ALGORITHM_OFFSET;
inline constexpr size_t BLOB_FLAGS_OFFSET = SEALING_TA_BLOB_FLAGS_OFFSET;
inline constexpr size_t BLOB_FLAGS_SIZE = SEALING_TA_BLOB_FLAGS_SIZE;
inline constexpr size_t BLOB_COUNTER_OFFSET = SEALING_TA_BLOB_COUNTER_OFFSET;
inline constexpr size_t BLOB_COUNTER_SIZE = SEALING_TA_BLOB_COUNTER_SIZE;
// The nonce lies between header and ciphertext, so this is 24 + 12 = 36.
inline constexpr size_t BLOB_CIPHERTEXT_OFFSET = SEALING_TA_BLOB_CIPHERTEXT_OFFSET;

inline constexpr size_t INFO_FLAGS_OFFSET = SEALING_TA_INFO_FLAGS_OFFSET;
inline constexpr size_t INFO_DEV_TAG_OFFSET = SEALING_TA_INFO_DEV_TAG_OFFSET;
inline constexpr size_t INFO_SEAL_FLOOR_OFFSET = SEALING_TA_INFO_SEAL_FLOOR_OFFSET;
inline constexpr size_t INFO_ACCEPTED_OFFSET = SEALING_TA_INFO_ACCEPTED_OFFSET;
inline constexpr unsigned INFO_FORMAT_MAJOR = SEALING_TA_INFO_FORMAT_MAJOR;
inline constexpr unsigned INFO_FORMAT_MINOR = SEALING_TA_INFO_FORMAT_MINOR;
inline constexpr uint16_t INFO_FLAG_PROVISIONED = SEALING_TA_INFO_FLAG_PROVISIONED;
inline constexpr uint16_t INFO_FLAG_REPLAY_PROTECTED = SEALING_TA_INFO_FLAG_REPLAY_PROTECTED;

// Bit positions in the self-test bitmap, and the mask of all of them.
inline constexpr unsigned SELFTEST_SEAL_BIT = SEALING_TA_SELFTEST_SEAL_BIT;
inline constexpr unsigned SELFTEST_UNSEAL_BIT = SEALING_TA_SELFTEST_UNSEAL_BIT;
inline constexpr unsigned SELFTEST_MATCH_BIT = SEALING_TA_SELFTEST_MATCH_BIT;
inline constexpr unsigned SELFTEST_TAMPER_REJECTED_BIT = SEALING_TA_SELFTEST_TAMPER_REJECTED_BIT;
inline constexpr unsigned SELFTEST_ROLLBACK_REJECTED_BIT = SEALING_TA_SELFTEST_ROLLBACK_REJECTED_BIT;
// 0x1F, bits 0 to 4. The self-test command masks with it before comparing, so higher bits in a
// bitmap do not fail the test.
inline constexpr uint64_t SELFTEST_PASS_MASK = SEALING_TA_SELFTEST_PASS_MASK;

// The contract's fields tile its layouts without gaps or overlaps.
static_assert(BLOB_MAGIC_OFFSET + sizeof BLOB_MAGIC == BLOB_VERSION_OFFSET);
// 6 + 2 = 8, where the device tag starts.
static_assert(BLOB_FLAGS_OFFSET + BLOB_FLAGS_SIZE == SEALING_TA_BLOB_DEV_TAG_OFFSET);
static_assert(SEALING_TA_BLOB_DEV_TAG_OFFSET + DEV_TAG_SIZE == BLOB_COUNTER_OFFSET);
// The counter is the header's last field: 16 + 8 = 24.
static_assert(BLOB_COUNTER_OFFSET + BLOB_COUNTER_SIZE == SEALING_TA_BLOB_HEADER_SIZE);
// 36 + 16 = 52: the overhead is the size of a blob with no ciphertext.
static_assert(BLOB_CIPHERTEXT_OFFSET + SEALING_TA_BLOB_TAG_SIZE == BLOB_OVERHEAD);
static_assert(INFO_DEV_TAG_OFFSET + DEV_TAG_SIZE == INFO_SEAL_FLOOR_OFFSET);
// Not an equality: accepted ends at 20 + 8 = 28, and the last four of the 32 bytes are zero.
static_assert(INFO_ACCEPTED_OFFSET + sizeof(uint64_t) <= INFO_REPLY_SIZE);
// Rollback is the highest bit, 4, so (1 << 5) - 1 = 31 = 0x1F. A bit added above it must take its
// place here.
static_assert(SELFTEST_PASS_MASK == (1u << (SELFTEST_ROLLBACK_REJECTED_BIT + 1)) - 1);

} // namespace keystow

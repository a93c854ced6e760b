// The sealing TA's command protocol: the one contract shared by the normal-world client and
// the TA. Integers inside buffers are big-endian.
//
//   id    command    param types  slot 0                          slot 1
//   0x00  info       0x0006       MEMREF_TEMP_OUTPUT, 32 B        -
//   0x01  provision  0            -                               -
//   0x10  seal       0x0065       MEMREF_TEMP_INPUT, plaintext n  MEMREF_TEMP_OUTPUT, n + 52 B
//   0x11  unseal     0x0065       MEMREF_TEMP_INPUT, blob m >= 52 MEMREF_TEMP_OUTPUT, m - 52 B
//   0x20  rotate     0            -                               -
//   0x30  zeroize    0            -                               -
//   0xF0  selftest   0x0006       MEMREF_TEMP_OUTPUT, 8 B         -
//
// Info reply (32 bytes): [0,2) not read by the client; [2,4) flags (bit 0: a root key exists);
// [4,12) dev_tag; [12,20) seal_floor; [20,28) accepted; [28,32) not read.
//
// Blob: [0,4) "KSTW"; [4] version 1; [5] algorithm 1; [6,8) flags 0; [8,16) dev_tag;
// [16,24) counter; then whatever the TA puts there, BLOB_OVERHEAD bytes in all beyond the
// plaintext's length.
//
// Self-test reply (8 bytes): a bitmap; bit 0 seal, 1 unseal, 2 match, 3 tamper rejected,
// 4 rollback rejected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace keystow {

inline constexpr std::string_view SEALING_TA_UUID = "3f7a1c92-5d84-4b6e-8f21-9c0d5e6b7a31";

enum class SealingTaCommand : uint32_t {
    Info = 0x00,
    Provision = 0x01,
    Seal = 0x10,
    Unseal = 0x11,
    Rotate = 0x20,
    Zeroize = 0x30,
    SelfTest = 0xF0,
};

inline constexpr size_t BLOB_OVERHEAD = 52;
inline constexpr size_t BLOB_HEADER_SIZE = 24;
inline constexpr size_t INFO_REPLY_SIZE = 32;
inline constexpr size_t SELFTEST_REPLY_SIZE = 8;

inline constexpr uint8_t BLOB_MAGIC[4] = {'K', 'S', 'T', 'W'};
inline constexpr uint8_t BLOB_VERSION = 1;
inline constexpr uint8_t BLOB_ALGORITHM = 1; // AES-256-GCM, header as associated data

inline constexpr uint16_t INFO_FLAG_PROVISIONED = 0x0001;

inline constexpr uint64_t SELFTEST_SEAL = 1u << 0;
inline constexpr uint64_t SELFTEST_UNSEAL = 1u << 1;
inline constexpr uint64_t SELFTEST_MATCH = 1u << 2;
inline constexpr uint64_t SELFTEST_TAMPER_REJECTED = 1u << 3;
inline constexpr uint64_t SELFTEST_ROLLBACK_REJECTED = 1u << 4;
inline constexpr uint64_t SELFTEST_PASS_MASK = 0x1F;

} // namespace keystow

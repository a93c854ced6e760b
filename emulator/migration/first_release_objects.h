// The sealing TA's persistent objects as its first release laid them out, which a migration
// writes and the TA moves into its current layout at its first start; and the names of the
// counters the TA keeps now, which tell that it has state of its own. The TA's own description
// is private to it (ta/sealing/sealing_objects.h); the sealing TA's tests check that the two
// agree.
//
// Integers are big-endian; padding bytes are 0; byte 0 of each object is OBJECT_VERSION.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace emu::migration::first_release {

inline constexpr uint8_t OBJECT_VERSION = 1;

// [8,16) dev_tag.
inline constexpr std::string_view DEVICE_OBJECT = "device";
inline constexpr size_t DEVICE_SIZE = 16;
inline constexpr size_t DEVICE_TAG_OFFSET = 8;

// [8,16) reserved_until (above every counter ever given out), [16,24) seal_floor.
inline constexpr std::string_view COUNTERS_OBJECT = "counters";
inline constexpr size_t COUNTERS_SIZE = 24;
inline constexpr size_t COUNTERS_RESERVED_OFFSET = 8;
inline constexpr size_t COUNTERS_FLOOR_OFFSET = 16;

// [8,16) key_floor (the watermark when the key was made), [16,48) the AES-256 root key.
inline constexpr std::string_view ROOT_KEY_OBJECT = "root_key";
inline constexpr size_t ROOT_KEY_SIZE = 48;
inline constexpr size_t ROOT_KEY_FLOOR_OFFSET = 8;
inline constexpr size_t ROOT_KEY_KEY_OFFSET = 16;

// The first counter a device gives out.
inline constexpr uint64_t FIRST_COUNTER = 1;

// The two copies of the counters the TA keeps since, in place of COUNTERS_OBJECT.
inline constexpr std::string_view CURRENT_COUNTERS_COPIES[] = {"counters.0", "counters.1"};

} // namespace emu::migration::first_release

// Fixtures of the Internal Core API tests: a TA instance over a private state directory,
// entered on the test's thread, and helpers to call the API as a TA would.
#pragma once

#include <counter_ta_protocol.h>
#include <harness.h>

#include "internal_api/instance_context.h"
#include "internal_api/object_store.h"

#include <gtest/gtest.h>
#include <tee_internal_api.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tahost_test {

using Bytes = std::vector<uint8_t>;

Bytes unhex(std::string_view hex);
Bytes bytes_of(std::string_view text);

using testsupport::TempDir;

// The counter TA's: any UUID would do, this one is known to be valid.
inline constexpr TEE_UUID TA_UUID = COUNTER_TA_UUID_INIT;
inline constexpr TEE_UUID OTHER_TA_UUID = {
    0x5b7e9c3d, 0x1a2b, 0x4c5d, {0x8e, 0x9f, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}};
inline constexpr std::array<uint8_t, 32> HARDWARE_KEY = {
    0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f,
    0x1f, 0x2e, 0x3d, 0x4c, 0x5b, 0x6a, 0x79, 0x88, 0x97, 0xa6, 0xb5, 0xc4, 0xd3, 0xe2, 0xf1, 0x00};

std::shared_ptr<emu::internal_api::ObjectStore>
open_store(const std::filesystem::path& state_dir, const TEE_UUID& uuid = TA_UUID,
           emu::internal_api::ObjectStore::FileWriter writer = {},
           std::span<const uint8_t, 32> hardware_key = HARDWARE_KEY);

// Runs `call`; the code it panicked with, or nothing if it returned.
template <typename Call>
std::optional<TEE_Result> panic_of(Call&& call)
{
    try {
        call();
    } catch (const emu::internal_api::TaPanic& panic) {
        return panic.code;
    }
    return std::nullopt;
}

// A misuse of the API that must panic the TA: `arrange` prepares what it needs (outside the
// check) and returns the misuse itself.
struct Misuse {
    const char* name;
    std::function<std::function<void()>()> arrange;
};

// An instance of the test TA, entered on the test's thread for the test's duration.
class InstanceTest : public ::testing::Test {
protected:
    InstanceTest();

    // A populated TEE_TYPE_AES object.
    TEE_ObjectHandle aes_key(std::span<const uint8_t> key);
    // A TEE_ALG_AES_GCM operation in `mode`, keyed with `key`.
    TEE_OperationHandle gcm(uint32_t mode, std::span<const uint8_t> key);
    // Runs each misuse in an instance of its own over store_ (a panic kills the instance),
    // `before_each` first, and expects a panic with a code other than TEE_SUCCESS.
    void expect_each_panics(std::span<const Misuse> misuses, const std::function<void()>& before_each = {});

    TempDir state_;
    std::shared_ptr<emu::internal_api::ObjectStore> store_;
    emu::internal_api::InstanceContext instance_;
    emu::internal_api::EnteredInstance entered_;
};

} // namespace tahost_test

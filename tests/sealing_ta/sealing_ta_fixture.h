// In-process access to the sealing TA, linked into the test and hosted as the daemon hosts
// it: a private state directory, a chosen hardware key, and one session whose commands are
// called directly.
#pragma once

#include <base/byte_order.h>
#include <hosted_ta.h>
#include <internal_api/object_store.h>
#include <linked_ta.h>
#include <sealing_ta_interface.h>

#include <files.h>
#include <temp_dir.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace sealing_test {

using Bytes = std::vector<uint8_t>;
using keystow::SealingTaCommand;

constexpr uint32_t NO_PARAMS = 0;
constexpr uint32_t OUTPUT_ONLY = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_OUTPUT, 0, 0, 0);
constexpr uint32_t INPUT_TO_OUTPUT = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, 0, 0);

inline std::array<uint8_t, 32> hardware_key(uint8_t seed)
{
    std::array<uint8_t, 32> key{};
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(seed * 31 + i);
    return key;
}

using testsupport::TempDir;

inline emu::TaEnvironment environment(const TempDir& dir, uint8_t device = 1)
{
    return emu::TaEnvironment{dir.path(), hardware_key(device)};
}

// Where the TA's persistent objects are.
inline std::filesystem::path storage_dir(const TempDir& dir)
{
    return std::filesystem::path(dir.path()) / "ta" / std::string(keystow::SEALING_TA_UUID);
}

// An object's file name: its id in hex.
inline std::string hex(std::string_view object_id)
{
    std::string hex;
    for (unsigned char c : object_id) {
        const char* digits = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

inline std::filesystem::path object_file(const TempDir& dir, std::string_view object_id)
{
    return storage_dir(dir) / hex(object_id);
}

struct Info {
    uint16_t flags = 0;
    std::array<uint8_t, keystow::DEV_TAG_SIZE> dev_tag{};
    uint64_t seal_floor = 0;
    uint64_t accepted = 0;
    Bytes raw;
    bool provisioned() const { return flags & keystow::INFO_FLAG_PROVISIONED; }
};

struct Outcome {
    TEEC_Result result = TEEC_ERROR_GENERIC;
    Bytes bytes;       // the output slot after the call
    uint64_t size = 0; // the size the TA reported for it
};

inline uint64_t blob_counter(const Bytes& blob)
{
    return base::load_be64(std::span(blob).subspan(keystow::BLOB_COUNTER_OFFSET));
}

// One session of a sealing TA.
class Session {
public:
    explicit Session(emu::TaDescriptor descriptor) : descriptor_(std::move(descriptor))
    {
        auto opened = descriptor_.open_session();
        if (opened)
            session_ = std::move(*opened);
        else
            open_result_ = opened.error();
    }
    bool ok() const { return session_ != nullptr; }
    TEEC_Result open_result() const { return open_result_; }
    const emu::TaDescriptor& descriptor() const { return descriptor_; }

    TEEC_Result invoke(uint32_t command, uint32_t types, emu::TaParams& params)
    {
        return session_->invoke(command, types, params);
    }
    TEEC_Result command(SealingTaCommand command)
    {
        emu::TaParams params{};
        return invoke(static_cast<uint32_t>(command), NO_PARAMS, params);
    }
    // Input in slot 0 (if any), an output of `output_size` in the output slot.
    Outcome call(SealingTaCommand command, uint32_t types, const Bytes* input, size_t output_size)
    {
        emu::TaParams params{};
        size_t out_slot = input ? 1 : 0;
        if (input) {
            params[0].type = TEEC_MEMREF_TEMP_INPUT;
            params[0].memory = *input;
        }
        params[out_slot].type = TEEC_MEMREF_TEMP_OUTPUT;
        params[out_slot].memory.assign(output_size, 0);
        Outcome outcome;
        outcome.result = invoke(static_cast<uint32_t>(command), types, params);
        outcome.bytes = params[out_slot].memory;
        outcome.size = params[out_slot].size;
        return outcome;
    }
    Outcome seal(const Bytes& plaintext)
    {
        return call(SealingTaCommand::Seal, INPUT_TO_OUTPUT, &plaintext,
                    plaintext.size() + keystow::BLOB_OVERHEAD);
    }
    Outcome unseal(const Bytes& blob)
    {
        size_t out = blob.size() >= keystow::BLOB_OVERHEAD ? blob.size() - keystow::BLOB_OVERHEAD : 0;
        return call(SealingTaCommand::Unseal, INPUT_TO_OUTPUT, &blob, out);
    }
    Info info()
    {
        Outcome o = call(SealingTaCommand::Info, OUTPUT_ONLY, nullptr, keystow::INFO_REPLY_SIZE);
        EXPECT_EQ(o.result, TEEC_SUCCESS);
        Info info;
        info.raw = o.bytes;
        const std::span reply(o.bytes);
        info.flags = base::load_be16(reply.subspan(keystow::INFO_FLAGS_OFFSET));
        std::ranges::copy(reply.subspan(keystow::INFO_DEV_TAG_OFFSET, keystow::DEV_TAG_SIZE),
                          info.dev_tag.begin());
        info.seal_floor = base::load_be64(reply.subspan(keystow::INFO_SEAL_FLOOR_OFFSET));
        info.accepted = base::load_be64(reply.subspan(keystow::INFO_ACCEPTED_OFFSET));
        return info;
    }
    // Seals and expects success; returns the blob.
    Bytes seal_ok(const Bytes& plaintext)
    {
        Outcome o = seal(plaintext);
        EXPECT_EQ(o.result, TEEC_SUCCESS);
        return o.bytes;
    }

private:
    emu::TaDescriptor descriptor_;
    std::unique_ptr<emu::TaSession> session_;
    TEEC_Result open_result_ = TEEC_SUCCESS;
};

// The sealing TA hosted on `env`'s storage, as a freshly started daemon hosts it, with
// `replay_protected` as its TEE_STORAGE_PRIVATE_RPMB (none, as in the daemon, if null).
inline emu::TaDescriptor
sealing_ta(const emu::TaEnvironment& env, emu::internal_api::ObjectStore::FileWriter writer = {},
           std::shared_ptr<emu::internal_api::ObjectStore> replay_protected = nullptr,
           emu::internal_api::ObjectStore::FileRemover remover = {})
{
    auto entry = emu::ta_host::linked_ta();
    auto store = emu::internal_api::ObjectStore::open(env.state_dir, env.hardware_unique_key, entry.head.uuid,
                                                      std::move(writer), std::move(remover));
    if (!store)
        throw std::runtime_error(store.error());
    (*store)->attach_replay_protected(std::move(replay_protected));
    return emu::ta_host::host_ta("sealing", entry, nullptr, std::move(*store));
}

// Replay-protected storage for the TA, which the daemon does not have: a second store, in
// <dir>/rpmb. `available` false makes every access to it fail with
// TEE_ERROR_STORAGE_NOT_AVAILABLE (a file stands where its folder was), as an RPMB whose
// requests the normal world fails; `attached` false leaves the TA without one, as a TEE
// built without RPMB (TEE_ERROR_ITEM_NOT_FOUND), or a normal world that makes it look so.
class ReplayProtected {
public:
    explicit ReplayProtected(const TempDir& dir)
        : root_(std::filesystem::path(dir.path()) / "rpmb"),
          aside_(std::filesystem::path(dir.path()) / "rpmb.aside")
    {
        std::filesystem::create_directory(root_);
    }
    std::shared_ptr<emu::internal_api::ObjectStore>
    store(const emu::TaEnvironment& env, emu::internal_api::ObjectStore::FileWriter writer = {},
          emu::internal_api::ObjectStore::FileRemover remover = {}) const
    {
        if (!attached)
            return nullptr;
        const TEE_UUID uuid = SEALING_TA_UUID_INIT;
        auto store = emu::internal_api::ObjectStore::open(root_, env.hardware_unique_key, uuid,
                                                          std::move(writer), std::move(remover));
        if (!store)
            throw std::runtime_error(store.error());
        return std::move(*store);
    }
    void set_available(bool available)
    {
        namespace fs = std::filesystem;
        if (available && fs::is_regular_file(root_)) {
            fs::remove(root_);
            if (fs::exists(aside_))
                fs::rename(aside_, root_);
        } else if (!available && !fs::is_regular_file(root_)) {
            if (fs::exists(root_))
                fs::rename(root_, aside_);
            testsupport::write_file(root_.string(), "not a folder");
        }
    }
    std::filesystem::path object_file(std::string_view object_id) const
    {
        return root_ / "ta" / std::string(keystow::SEALING_TA_UUID) / hex(object_id);
    }
    bool attached = true;

private:
    std::filesystem::path root_, aside_;
};

// A session of sealing_ta(env, writer); the test fails (and the session is unusable) if it
// is refused.
inline std::unique_ptr<Session> open_ta(const emu::TaEnvironment& env,
                                        emu::internal_api::ObjectStore::FileWriter writer = {})
{
    auto session = std::make_unique<Session>(sealing_ta(env, std::move(writer)));
    if (!session->ok()) {
        ADD_FAILURE() << "open_session refused";
        return nullptr;
    }
    return session;
}

inline Bytes text_bytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

} // namespace sealing_test

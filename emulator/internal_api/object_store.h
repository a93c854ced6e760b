// One TA's private storage: its persistent objects, each a file sealed with a key of its own
// (derived from the device's hardware unique key and the TA's UUID), at
// <state dir>/ta/<uuid>/<object ID in hex>. Replacing an object is one crash-safe step: its
// file changes whole or not at all. Shared by the TA's instances; thread-safe.
#pragma once

#include "open_objects.h"
#include "secret.h"
#include "storage/storage_files.h"

#include <tee_internal_api.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace emu::internal_api {

class ObjectStore {
public:
    // Where an object's bytes go. Tests inject failures here.
    using FileWriter = std::function<std::expected<void, emu::FileError>(const std::filesystem::path&,
                                                                         std::span<const uint8_t>)>;
    // How an object's file is removed: ENOENT when there is none. Tests inject failures here.
    using FileRemover = std::function<std::expected<void, emu::FileError>(const std::filesystem::path&)>;

    // Nothing is created on disk until the first write. The default writer is
    // emu::write_file_atomically(path, bytes, 0600); the default remover unlinks the file and
    // syncs its folder.
    static std::expected<std::shared_ptr<ObjectStore>, std::string>
    open(const std::filesystem::path& state_dir, std::span<const uint8_t, 32> hardware_unique_key,
         const TEE_UUID& uuid, FileWriter writer = {}, FileRemover remover = {});

    ObjectStore(const ObjectStore&) = delete;
    ObjectStore& operator=(const ObjectStore&) = delete;

    // Object IDs are 1 to TEE_OBJECT_ID_MAX_LEN bytes (else TEE_ERROR_BAD_PARAMETERS).
    // The functions below throw only std::bad_alloc.

    // TEE_ERROR_ITEM_NOT_FOUND, TEE_ERROR_CORRUPT_OBJECT (a file that fails authentication),
    // TEE_ERROR_STORAGE_NOT_AVAILABLE.
    std::expected<SecretBytes, TEE_Result> read(std::span<const uint8_t> object_id) const;
    // TEE_ERROR_ACCESS_CONFLICT when !overwrite and the object exists,
    // TEE_ERROR_STORAGE_NO_SPACE, TEE_ERROR_STORAGE_NOT_AVAILABLE.
    TEE_Result write(std::span<const uint8_t> object_id, std::span<const uint8_t> data, bool overwrite);
    // TEE_ERROR_ITEM_NOT_FOUND, TEE_ERROR_STORAGE_NOT_AVAILABLE.
    TEE_Result remove(std::span<const uint8_t> object_id);

    // A place among the handles open on `object_id` (TEE_ERROR_ACCESS_CONFLICT if the sharing
    // rules of open_objects.h rule it out).
    std::expected<OpenObjects::Claim, TEE_Result> claim(std::span<const uint8_t> object_id, uint32_t flags);

    // The replay-protected storage (TEE_STORAGE_PRIVATE_RPMB) beside this one, or null. The
    // daemon attaches none, as OP-TEE built without RPMB; tests attach a store of their own
    // (and take it away again) while no entry point of the TA runs: it is read unlocked.
    void attach_replay_protected(std::shared_ptr<ObjectStore> store) { replay_protected_ = std::move(store); }
    const std::shared_ptr<ObjectStore>& replay_protected() const { return replay_protected_; }

    // <state dir>/ta/<uuid>: where the objects' files are.
    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path path_of(std::span<const uint8_t> object_id) const;

private:
    ObjectStore(std::filesystem::path directory, Key256 key, const TEE_UUID& uuid, FileWriter writer,
                FileRemover remover);

    const std::filesystem::path directory_;
    const Key256 key_;
    const std::array<uint8_t, 16> uuid_;
    const FileWriter writer_;
    const FileRemover remover_;
    const std::shared_ptr<OpenObjects> open_objects_;
    std::mutex mutex_; // one writer or remover at a time: "exists" stays true until it writes
    std::shared_ptr<ObjectStore> replay_protected_;
};

} // namespace emu::internal_api

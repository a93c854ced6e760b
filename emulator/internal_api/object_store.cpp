/*
 * Keeps one TA's persistent objects as sealed files, one per object ID, in a folder of its own
 * under the state directory. open() derives the TA's key and fixes how files are written and
 * removed. Writes and removals are serialised by a mutex, reads are not, and file errors are
 * turned into TEE results. Claims are tracked apart from the files: read(), write() and remove()
 * do not consult them, so a caller has to take its claim first.
 */
#include "object_store.h"

#include "object_file.h"
#include "openssl_crypto.h"

#include <base/read_whole_file.h>
#include <base/unique_fd.h>
#include <base/uuid_text.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace emu::internal_api {
namespace {

// Part of the key derivation, together with the UUID text: with another label the same TA gets
// another key, and its existing files no longer open.
constexpr std::string_view KEY_LABEL = "keystow-teed object store v1: ";

bool valid_id(std::span<const uint8_t> object_id)
{
    return !object_id.empty() && object_id.size() <= TEE_OBJECT_ID_MAX_LEN;
}

// A full disk and an exhausted quota are the two failures a TA sees as lack of space.
TEE_Result write_failure(int error_number)
{
    return error_number == ENOSPC || error_number == EDQUOT ? TEE_ERROR_STORAGE_NO_SPACE
                                                            : TEE_ERROR_STORAGE_NOT_AVAILABLE;
}

// Syncing the folder makes a changed entry, such as a removed name, last through a crash; syncing
// a file does not cover its name.
bool sync_directory(const std::filesystem::path& dir)
{
    base::UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return directory && ::fsync(directory.get()) == 0;
}

} // namespace

std::expected<std::shared_ptr<ObjectStore>, std::string>
ObjectStore::open(const std::filesystem::path& state_dir, std::span<const uint8_t, 32> hardware_unique_key,
                  const TEE_UUID& uuid, FileWriter writer, FileRemover remover)
{
    std::string name = base::uuid_text(uuid);
    Key256 key;
    // The UUID goes into the derivation, so each TA has its own key from the one hardware key.
    if (!derive_hkdf_sha256(hardware_unique_key, std::string(KEY_LABEL) + name, key.bytes()))
        return std::unexpected("cannot derive the storage key of TA " + name);
    // An empty writer or remover means the real file system; a caller can pass its own to stand in
    // for it.
    if (!writer)
        writer = [](const std::filesystem::path& path, std::span<const uint8_t> bytes) {
            return emu::write_file_atomically(path, bytes, 0600);
        };
    if (!remover)
        remover = [](const std::filesystem::path& path) -> std::expected<void, emu::FileError> {
            // errno is read before the message is built, as braced initialisers are evaluated left
            // to right; building the string first could change it.
            if (::unlink(path.c_str()) != 0)
                return std::unexpected(emu::FileError{errno, "unlink " + path.string()});
            // Gone only once the directory says so on disk.
            if (!sync_directory(path.parent_path()))
                return std::unexpected(emu::FileError{EIO, "fsync " + path.parent_path().string()});
            return {};
        };
    return std::shared_ptr<ObjectStore>(new ObjectStore(state_dir / "ta" / name, std::move(key), uuid,
                                                        std::move(writer), std::move(remover)));
}

ObjectStore::ObjectStore(std::filesystem::path directory, Key256 key, const TEE_UUID& uuid, FileWriter writer,
                         FileRemover remover)
    : directory_(std::move(directory)), key_(std::move(key)), uuid_(base::uuid_bytes(uuid)),
      writer_(std::move(writer)), remover_(std::move(remover)), open_objects_(OpenObjects::create())
{
}

// Two hex digits per byte: the ID bytes 0x2F 0x41 become "2f41". Different IDs so get different
// names, no ID can bring a slash or dots into the path, and the longest, 64 bytes, makes 128
// characters.
std::filesystem::path ObjectStore::path_of(std::span<const uint8_t> object_id) const
{
    static const char digits[] = "0123456789abcdef";
    std::string name;
    for (uint8_t byte : object_id) {
        name += digits[byte >> 4];
        name += digits[byte & 15];
    }
    return directory_ / name;
}

std::expected<SecretBytes, TEE_Result> ObjectStore::read(std::span<const uint8_t> object_id) const
{
    if (!valid_id(object_id))
        return std::unexpected(TEE_ERROR_BAD_PARAMETERS);
    // No lock: a file is replaced by rename, so a reader sees one whole version or the other.
    // No limit either: what a TA may store bounds its files.
    auto file = base::read_whole_file<std::vector<uint8_t>>(path_of(object_id), SIZE_MAX);
    // ENOENT also covers a TA that has not stored anything yet, whose folder does not exist.
    if (!file)
        return std::unexpected(file.error() == ENOENT ? TEE_ERROR_ITEM_NOT_FOUND
                                                      : TEE_ERROR_STORAGE_NOT_AVAILABLE);
    auto data = open_object_file(key_, ObjectName{uuid_, object_id}, *file);
    if (!data) {
        // The file stays as it is: whatever changed it, its bytes may still be recoverable,
        // and they are the evidence of what happened.
        return std::unexpected(data.error() == CryptoError::AuthenticationFailed
                                   ? TEE_ERROR_CORRUPT_OBJECT
                                   : TEE_ERROR_STORAGE_NOT_AVAILABLE);
    }
    return std::move(*data);
}

TEE_Result ObjectStore::write(std::span<const uint8_t> object_id, std::span<const uint8_t> data,
                              bool overwrite)
{
    if (!valid_id(object_id))
        return TEE_ERROR_BAD_PARAMETERS;
    std::filesystem::path path = path_of(object_id);
    // Sealed before the lock is taken, so encryption does not hold up other writers, and a failure
    // here leaves the disk untouched.
    auto file = seal_object_file(key_, ObjectName{uuid_, object_id}, data);
    if (!file)
        return TEE_ERROR_STORAGE_NOT_AVAILABLE;

    // Covers the existence check and the write together; otherwise two creations of the same ID
    // through this store could both find it absent, and the second would replace the first.
    std::lock_guard lock(mutex_);
    if (!overwrite) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0)
            return TEE_ERROR_ACCESS_CONFLICT;
        // Any other failure of stat does not prove the object absent, so nothing is written.
        if (errno != ENOENT)
            return TEE_ERROR_STORAGE_NOT_AVAILABLE;
    }
    // Outer folder first, as the TA's own lies inside it. They are made on a write, so opening a
    // store or reading from it creates nothing.
    for (const std::filesystem::path& dir : {directory_.parent_path(), directory_})
        if (auto made = emu::ensure_private_directory(dir); !made)
            return write_failure(made.error().error_number);
    // The writer has to replace the file in one step, since read() takes no lock and relies on
    // seeing a whole version.
    if (auto written = writer_(path, *file); !written)
        return write_failure(written.error().error_number);
    return TEE_SUCCESS;
}

TEE_Result ObjectStore::remove(std::span<const uint8_t> object_id)
{
    if (!valid_id(object_id))
        return TEE_ERROR_BAD_PARAMETERS;
    std::lock_guard lock(mutex_);
    // A missing file gets its own result, which lets TEE_CloseAndDeletePersistentObject1 count it
    // as deleted.
    if (auto removed = remover_(path_of(object_id)); !removed)
        return removed.error().error_number == ENOENT ? TEE_ERROR_ITEM_NOT_FOUND
                                                      : TEE_ERROR_STORAGE_NOT_AVAILABLE;
    return TEE_SUCCESS;
}

std::expected<OpenObjects::Claim, TEE_Result> ObjectStore::claim(std::span<const uint8_t> object_id,
                                                                 uint32_t flags)
{
    return open_objects_->claim(object_id, flags);
}

} // namespace emu::internal_api

// Persistent data objects through the Internal Core API: create, open, read, replace, delete,
// the storages there are, and the sharing rules between open handles.
#include "internal_api/open_objects.h"
#include "internal_api_fixture.h"

#include <cerrno>

namespace tahost_test {
namespace {

using PersistentTest = InstanceTest;

constexpr uint32_t READ = TEE_DATA_FLAG_ACCESS_READ;
constexpr uint32_t WRITE = TEE_DATA_FLAG_ACCESS_WRITE;
constexpr uint32_t META = TEE_DATA_FLAG_ACCESS_WRITE_META;
constexpr uint32_t SHARE_READ = TEE_DATA_FLAG_SHARE_READ;
constexpr uint32_t SHARE_WRITE = TEE_DATA_FLAG_SHARE_WRITE;
constexpr uint32_t OVERWRITE = TEE_DATA_FLAG_OVERWRITE;
constexpr uint32_t HANDLE_FLAG_PERSISTENT = 0x00010000;
constexpr uint32_t HANDLE_FLAG_INITIALIZED = 0x00020000;

TEE_Result create(std::string_view id, const Bytes& data, uint32_t flags, TEE_ObjectHandle* object = nullptr,
                  uint32_t storage = TEE_STORAGE_PRIVATE)
{
    return TEE_CreatePersistentObject(storage, id.data(), id.size(), flags, TEE_HANDLE_NULL, data.data(),
                                      data.size(), object);
}

TEE_Result open(std::string_view id, uint32_t flags, TEE_ObjectHandle* object,
                uint32_t storage = TEE_STORAGE_PRIVATE)
{
    return TEE_OpenPersistentObject(storage, id.data(), id.size(), flags, object);
}

// The whole of the object's data from its current position.
Bytes read_rest(TEE_ObjectHandle object)
{
    Bytes out, chunk(7);
    for (;;) {
        size_t count = 99;
        EXPECT_EQ(TEE_ReadObjectData(object, chunk.data(), chunk.size(), &count), TEE_SUCCESS);
        if (count == 0)
            return out;
        out.insert(out.end(), chunk.begin(), chunk.begin() + count);
        if (out.size() > 4096) {
            ADD_FAILURE() << "the reads never end";
            return out;
        }
    }
}

Bytes contents(std::string_view id)
{
    TEE_ObjectHandle object = TEE_HANDLE_NULL;
    EXPECT_EQ(open(id, READ | SHARE_READ, &object), TEE_SUCCESS);
    Bytes data = read_rest(object);
    TEE_CloseObject(object);
    return data;
}

TEST_F(PersistentTest, CreatedDataReadsBackInPiecesAsThePositionAdvances)
{
    const Bytes data = bytes_of("the quick brown fox jumps over the lazy dog");
    TEE_ObjectHandle created = TEE_HANDLE_NULL;
    ASSERT_EQ(create("fox", data, READ | WRITE, &created), TEE_SUCCESS);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(read_rest(created), data); // the created handle reads from the start too
    TEE_CloseObject(created);

    TEE_ObjectHandle object = TEE_HANDLE_NULL;
    ASSERT_EQ(open("fox", READ, &object), TEE_SUCCESS);
    Bytes first(10);
    size_t count = 0;
    ASSERT_EQ(TEE_ReadObjectData(object, first.data(), first.size(), &count), TEE_SUCCESS);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(first, Bytes(data.begin(), data.begin() + 10));

    TEE_ObjectInfo info{};
    ASSERT_EQ(TEE_GetObjectInfo1(object, &info), TEE_SUCCESS);
    EXPECT_EQ(info.objectType, TEE_TYPE_DATA);
    EXPECT_EQ(info.dataSize, data.size());
    EXPECT_EQ(info.dataPosition, 10u);
    EXPECT_EQ(info.handleFlags, HANDLE_FLAG_PERSISTENT | HANDLE_FLAG_INITIALIZED | READ);

    Bytes rest(100, 0xEE);
    ASSERT_EQ(TEE_ReadObjectData(object, rest.data(), rest.size(), &count), TEE_SUCCESS);
    ASSERT_EQ(count, data.size() - 10);
    EXPECT_EQ(Bytes(rest.begin(), rest.begin() + count), Bytes(data.begin() + 10, data.end()));
    EXPECT_EQ(rest[count], 0xEE); // nothing past the end
    ASSERT_EQ(TEE_ReadObjectData(object, rest.data(), rest.size(), &count), TEE_SUCCESS);
    EXPECT_EQ(count, 0u);
    TEE_CloseObject(object);
}

TEST_F(PersistentTest, EmptyAndLongestIdsAndEmptyData)
{
    const std::string longest(TEE_OBJECT_ID_MAX_LEN, '\xff');
    ASSERT_EQ(create(longest, Bytes{}, 0), TEE_SUCCESS); // no handle wanted
    TEE_ObjectHandle object = TEE_HANDLE_NULL;
    ASSERT_EQ(open(longest, READ, &object), TEE_SUCCESS);
    TEE_ObjectInfo info{};
    ASSERT_EQ(TEE_GetObjectInfo1(object, &info), TEE_SUCCESS);
    EXPECT_EQ(info.dataSize, 0u);
    size_t count = 5;
    EXPECT_EQ(TEE_ReadObjectData(object, nullptr, 0, &count), TEE_SUCCESS);
    EXPECT_EQ(count, 0u);
    TEE_CloseObject(object);
}

TEST_F(PersistentTest, CreateReplacesOnlyWithOverwrite)
{
    ASSERT_EQ(create("doc", bytes_of("first"), 0), TEE_SUCCESS);
    TEE_ObjectHandle object = reinterpret_cast<TEE_ObjectHandle>(uintptr_t{0xbad});
    EXPECT_EQ(create("doc", bytes_of("second"), READ, &object), TEE_ERROR_ACCESS_CONFLICT);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(contents("doc"), bytes_of("first"));

    EXPECT_EQ(create("doc", bytes_of("third"), OVERWRITE), TEE_SUCCESS);
    EXPECT_EQ(contents("doc"), bytes_of("third"));
}

TEST_F(PersistentTest, MissingObjectsAndStorages)
{
    TEE_ObjectHandle object = reinterpret_cast<TEE_ObjectHandle>(uintptr_t{0xbad});
    EXPECT_EQ(open("nothing", READ, &object), TEE_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(object, nullptr);

    constexpr uint32_t STORAGE_PRIVATE_REE = 0x80000000;
    for (uint32_t storage : {TEE_STORAGE_PRIVATE_RPMB, STORAGE_PRIVATE_REE, 0u, 2u}) {
        SCOPED_TRACE(testing::Message() << std::hex << storage);
        object = reinterpret_cast<TEE_ObjectHandle>(uintptr_t{0xbad});
        EXPECT_EQ(create("elsewhere", bytes_of("x"), READ, &object, storage), TEE_ERROR_ITEM_NOT_FOUND);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(open("elsewhere", READ, &object, storage), TEE_ERROR_ITEM_NOT_FOUND);
    }
    EXPECT_FALSE(std::filesystem::exists(store_->directory())); // nothing was written
    // An instance without storage has none at all.
    emu::internal_api::InstanceContext storeless(nullptr);
    emu::internal_api::EnteredInstance entered(storeless);
    EXPECT_EQ(create("x", bytes_of("x"), 0), TEE_ERROR_ITEM_NOT_FOUND);
}

// Replay-protected storage, where one is attached: a storage of its own, and a handle
// deletes in the storage it was opened in.
TEST(PersistentStoragesTest, AttachedReplayProtectedStorageIsSeparate)
{
    testsupport::TempDir state;
    auto store = open_store(state.path(), TA_UUID);
    std::filesystem::create_directory(state.path() + "/rpmb");
    auto rpmb = open_store(state.path() + "/rpmb", TA_UUID);
    store->attach_replay_protected(rpmb);
    emu::internal_api::InstanceContext instance(store);
    emu::internal_api::EnteredInstance entered(instance);

    ASSERT_EQ(create("both", bytes_of("private"), 0), TEE_SUCCESS);
    ASSERT_EQ(create("both", bytes_of("rpmb"), 0, nullptr, TEE_STORAGE_PRIVATE_RPMB), TEE_SUCCESS);
    EXPECT_EQ(contents("both"), bytes_of("private"));
    TEE_ObjectHandle object = TEE_HANDLE_NULL;
    ASSERT_EQ(open("both", READ | META, &object, TEE_STORAGE_PRIVATE_RPMB), TEE_SUCCESS);
    EXPECT_EQ(read_rest(object), bytes_of("rpmb"));
    EXPECT_EQ(TEE_CloseAndDeletePersistentObject1(object), TEE_SUCCESS);
    EXPECT_EQ(open("both", READ, &object, TEE_STORAGE_PRIVATE_RPMB), TEE_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(contents("both"), bytes_of("private"));
}

TEST_F(PersistentTest, DeleteNeedsWriteMetaAndRemovesTheObject)
{
    ASSERT_EQ(create("gone", bytes_of("soon"), 0), TEE_SUCCESS);
    ASSERT_TRUE(std::filesystem::exists(store_->path_of(bytes_of("gone"))));
    TEE_ObjectHandle object = TEE_HANDLE_NULL;
    ASSERT_EQ(open("gone", META, &object), TEE_SUCCESS);
    EXPECT_EQ(TEE_CloseAndDeletePersistentObject1(object), TEE_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(store_->path_of(bytes_of("gone"))));
    EXPECT_EQ(open("gone", READ, &object), TEE_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(TEE_CloseAndDeletePersistentObject1(TEE_HANDLE_NULL), TEE_SUCCESS);

    // The handle from a create deletes too; a file already removed behind its back is gone
    // all the same.
    ASSERT_EQ(create("again", bytes_of("x"), META, &object), TEE_SUCCESS);
    std::filesystem::remove(store_->path_of(bytes_of("again")));
    EXPECT_EQ(TEE_CloseAndDeletePersistentObject1(object), TEE_SUCCESS);
}

TEST_F(PersistentTest, AttributesAreNotSupported)
{
    TEE_ObjectHandle key = aes_key(Bytes(16, 3));
    TEE_ObjectHandle object = TEE_HANDLE_NULL;
    EXPECT_EQ(TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, "key", 3, READ, key, nullptr, 0, &object),
              TEE_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(object, nullptr);
    EXPECT_FALSE(std::filesystem::exists(store_->path_of(bytes_of("key"))));
}

TEST_F(PersistentTest, FailedWritesKeepTheOldObject)
{
    int fail_with = 0;
    auto store = open_store(state_.path(), TA_UUID,
                            [&](const std::filesystem::path& path,
                                std::span<const uint8_t> bytes) -> std::expected<void, emu::FileError> {
                                if (fail_with)
                                    return std::unexpected(emu::FileError{fail_with, "injected"});
                                return emu::write_file_atomically(path, bytes, 0600);
                            });
    emu::internal_api::InstanceContext instance(store);
    emu::internal_api::EnteredInstance entered(instance);
    ASSERT_EQ(create("kept", bytes_of("old"), 0), TEE_SUCCESS);
    const struct {
        int error_number;
        TEE_Result expected;
    } cases[] = {
        {ENOSPC, TEE_ERROR_STORAGE_NO_SPACE},
        {EDQUOT, TEE_ERROR_STORAGE_NO_SPACE},
        {EIO, TEE_ERROR_STORAGE_NOT_AVAILABLE},
        {EACCES, TEE_ERROR_STORAGE_NOT_AVAILABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_number);
        fail_with = c.error_number;
        TEE_ObjectHandle object = reinterpret_cast<TEE_ObjectHandle>(uintptr_t{0xbad});
        EXPECT_EQ(create("kept", bytes_of("new"), READ | OVERWRITE, &object), c.expected);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(create("fresh", bytes_of("new"), 0), c.expected);
        fail_with = 0;
        EXPECT_EQ(contents("kept"), bytes_of("old"));
        EXPECT_EQ(open("fresh", READ, &object), TEE_ERROR_ITEM_NOT_FOUND);
    }
}

TEST_F(PersistentTest, AlteredFileIsCorruptAndStays)
{
    ASSERT_EQ(create("victim", bytes_of("precious"), 0), TEE_SUCCESS);
    const std::filesystem::path file = store_->path_of(bytes_of("victim"));
    {
        // One bit flipped: writing a fixed byte would leave the file as it was whenever the
        // random nonce already held that byte there.
        std::FILE* f = std::fopen(file.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 25, SEEK_SET);
        const int original = std::fgetc(f);
        ASSERT_NE(original, EOF);
        std::fseek(f, 25, SEEK_SET);
        std::fputc(original ^ 0x01, f);
        std::fclose(f);
    }
    const auto size = std::filesystem::file_size(file);
    TEE_ObjectHandle object = reinterpret_cast<TEE_ObjectHandle>(uintptr_t{0xbad});
    EXPECT_EQ(open("victim", READ, &object), TEE_ERROR_CORRUPT_OBJECT);
    EXPECT_EQ(object, nullptr);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(file), size);
}

TEST(SharingRules, EveryReaderAndWriterMustAllowTheOthers)
{
    const struct {
        uint32_t held, requested;
        bool allowed;
    } cases[] = {
        {0, 0, true},
        {READ, READ, false},
        {READ | SHARE_READ, READ | SHARE_READ, true},
        {READ | SHARE_READ, READ, false},
        {READ, READ | SHARE_READ, false},
        {SHARE_READ, READ | SHARE_READ, true},
        {0, READ | SHARE_READ, false}, // opened with no flags: locked against everything
        {READ | SHARE_READ, SHARE_READ, true},
        {WRITE | SHARE_WRITE, WRITE | SHARE_WRITE, true},
        {WRITE | SHARE_WRITE, WRITE, false},
        {WRITE | SHARE_WRITE | SHARE_READ, READ | SHARE_READ, false},
        {WRITE | SHARE_WRITE | SHARE_READ, READ | SHARE_READ | SHARE_WRITE, true},
        {READ | SHARE_READ, WRITE | SHARE_READ | SHARE_WRITE, false},
        {META, 0, false},
        {0, META, false},
        {READ | SHARE_READ | SHARE_WRITE, META | SHARE_READ | SHARE_WRITE, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(emu::internal_api::may_share(c.held, c.requested), c.allowed)
            << std::hex << c.held << " then " << c.requested;
        EXPECT_EQ(emu::internal_api::may_share(c.requested, c.held), c.allowed)
            << std::hex << c.requested << " then " << c.held;
    }
}

TEST_F(PersistentTest, OpenHandlesConflictAcrossInstancesUntilClosed)
{
    ASSERT_EQ(create("shared", bytes_of("v1"), 0), TEE_SUCCESS);
    TEE_ObjectHandle first = TEE_HANDLE_NULL, second = TEE_HANDLE_NULL, third = TEE_HANDLE_NULL;
    ASSERT_EQ(open("shared", READ | SHARE_READ, &first), TEE_SUCCESS);
    {
        // Another instance of the same TA: the same objects, the same rules.
        emu::internal_api::InstanceContext other(store_);
        emu::internal_api::EnteredInstance entered(other);
        EXPECT_EQ(open("shared", READ | SHARE_READ, &second), TEE_SUCCESS);
        EXPECT_EQ(open("shared", READ, &third), TEE_ERROR_ACCESS_CONFLICT);
        EXPECT_EQ(third, nullptr);
        EXPECT_EQ(open("shared", META, &third), TEE_ERROR_ACCESS_CONFLICT);
        EXPECT_EQ(create("shared", bytes_of("v2"), READ | OVERWRITE), TEE_ERROR_ACCESS_CONFLICT);
        // Replacing while others read is allowed to a creator that shares as they do; the
        // open handles keep the data they opened.
        EXPECT_EQ(create("shared", bytes_of("v2"), READ | SHARE_READ | OVERWRITE), TEE_SUCCESS);
        EXPECT_EQ(read_rest(second), bytes_of("v1"));
    } // the other instance goes, and its handle with it
    EXPECT_EQ(read_rest(first), bytes_of("v1"));
    EXPECT_EQ(open("shared", META, &third), TEE_ERROR_ACCESS_CONFLICT);
    TEE_CloseObject(first);
    ASSERT_EQ(open("shared", READ | META, &third), TEE_SUCCESS);
    EXPECT_EQ(read_rest(third), bytes_of("v2"));
    EXPECT_EQ(TEE_CloseAndDeletePersistentObject1(third), TEE_SUCCESS);
}

TEST_F(PersistentTest, MisusePanicsTheTa)
{
    ASSERT_EQ(create("present", bytes_of("x"), 0), TEE_SUCCESS);
    const std::string too_long(TEE_OBJECT_ID_MAX_LEN + 1, 'a');
    Bytes buffer(8);
    size_t count = 0;
    const Misuse cases[] = {
        {"an ID longer than 64 bytes",
         [&] {
             return [&] {
                 TEE_ObjectHandle o;
                 open(too_long, READ, &o);
             };
         }},
        {"an ID longer than 64 bytes, creating", [&] { return [&] { create(too_long, bytes_of("x"), 0); }; }},
        {"an empty ID",
         [&] {
             return [&] {
                 TEE_ObjectHandle o;
                 open("", READ, &o);
             };
         }},
        {"no handle to fill", [&] { return [&] { open("present", READ, nullptr); }; }},
        {"unknown open flags",
         [&] {
             return [&] {
                 TEE_ObjectHandle o;
                 open("present", READ | OVERWRITE, &o);
             };
         }},
        {"unknown create flags", [&] { return [&] { create("present", {}, 0x8000); }; }},
        {"initial data at null",
         [&] {
             return [&] {
                 TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, "n", 1, 0, TEE_HANDLE_NULL, nullptr, 4,
                                            nullptr);
             };
         }},
        {"attributes from a forged handle",
         [&] {
             return [&] {
                 TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, "n", 1, 0,
                                            reinterpret_cast<TEE_ObjectHandle>(uintptr_t{0x77}), nullptr, 0,
                                            nullptr);
             };
         }},
        {"reading without read access",
         [&] {
             TEE_ObjectHandle object = TEE_HANDLE_NULL;
             EXPECT_EQ(open("present", SHARE_READ, &object), TEE_SUCCESS);
             return [&, object] { TEE_ReadObjectData(object, buffer.data(), 8, &count); };
         }},
        {"reading a transient object",
         [&] {
             TEE_ObjectHandle key = aes_key(Bytes(16, 1));
             return [&, key] { TEE_ReadObjectData(key, buffer.data(), 8, &count); };
         }},
        {"reading without a count",
         [&] {
             TEE_ObjectHandle object = TEE_HANDLE_NULL;
             EXPECT_EQ(open("present", READ, &object), TEE_SUCCESS);
             return [&, object] { TEE_ReadObjectData(object, buffer.data(), 8, nullptr); };
         }},
        {"deleting without write-meta access",
         [&] {
             TEE_ObjectHandle object = TEE_HANDLE_NULL;
             EXPECT_EQ(open("present", READ | WRITE, &object), TEE_SUCCESS);
             return [=] { TEE_CloseAndDeletePersistentObject1(object); };
         }},
        {"deleting a transient object",
         [&] {
             TEE_ObjectHandle key = aes_key(Bytes(16, 1));
             return [=] { TEE_CloseAndDeletePersistentObject1(key); };
         }},
    };
    expect_each_panics(cases);
    EXPECT_EQ(contents("present"), bytes_of("x")); // a refused delete deleted nothing
}

} // namespace
} // namespace tahost_test

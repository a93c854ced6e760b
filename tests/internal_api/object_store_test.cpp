// The object store on disk: where and how objects are kept, what makes a file fail to open,
// and what a failed or interrupted write leaves.
#include "internal_api/object_store.h"
#include "internal_api_fixture.h"

#include <base/read_whole_file.h>
#include <base/temporary_files.h>
#include <process.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

namespace tahost_test {
namespace {

using emu::internal_api::ObjectStore;

// A missing or unreadable file gives empty bytes, so the caller's comparison is what fails.
Bytes read_file(const std::filesystem::path& path)
{
    return base::read_whole_file<Bytes>(path, SIZE_MAX).value_or(Bytes{});
}

// Writes in place and past the store, so a test can put any bytes where the store expects a sealed
// object.
void write_file(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

mode_t mode_of(const std::filesystem::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type and keeps the permission bits: 0100600, a regular file, becomes 0600.
    return st.st_mode & 07777;
}

// A failed read is recorded with its code in hex and gives empty bytes, so the test goes on to its
// own comparison.
Bytes read_ok(const ObjectStore& store, const Bytes& id)
{
    auto data = store.read(id);
    EXPECT_TRUE(data.has_value()) << std::hex << (data ? 0 : data.error());
    if (!data)
        return {};
    return Bytes(data->bytes().begin(), data->bytes().end());
}

// Calls the store directly, with no TA instance entered. state_ has to stay before store_: the
// store's initialiser uses its path, and the directory must outlive the store.
class ObjectStoreTest : public ::testing::Test {
protected:
    TempDir state_;
    std::shared_ptr<ObjectStore> store_ = open_store(state_.path());
};

TEST_F(ObjectStoreTest, FilesArePrivateSealedAndNamedByTaAndId)
{
    // Holds a zero byte and a slash, neither of which a file name can contain. Written as two hex
    // digits a byte, the ID becomes "00abff2f".
    const Bytes id = {0x00, 0xab, 0xff, '/'};
    const Bytes data = bytes_of("a plaintext that must not be seen on disk");
    ASSERT_EQ(store_->write(id, data, false), TEE_SUCCESS);

    const auto ta_dir = std::filesystem::path(state_.path()) / "ta" / COUNTER_TA_UUID_TEXT;
    const auto file = ta_dir / "00abff2f";
    EXPECT_EQ(store_->path_of(id), file);
    EXPECT_EQ(mode_of(std::filesystem::path(state_.path()) / "ta"), 0700u);
    EXPECT_EQ(mode_of(ta_dir), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);

    Bytes bytes = read_file(file);
    // Header, nonce, ciphertext as long as the data, and tag: 8 + 12 + 41 + 16 = 77 bytes.
    ASSERT_EQ(bytes.size(), 8 + 12 + data.size() + 16);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), Bytes({'K', 'S', 'T', 'O', 1, 0, 0, 0}));
    // Looking for the first eight bytes of the plaintext is enough to notice data stored in the
    // clear.
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), data.begin(), data.begin() + 8), bytes.end());
    EXPECT_EQ(read_ok(*store_, id), data);

    // Each write has a nonce of its own: the same data never seals to the same bytes.
    ASSERT_EQ(store_->write(id, data, true), TEE_SUCCESS);
    Bytes again = read_file(file);
    EXPECT_NE(Bytes(again.begin() + 8, again.begin() + 20), Bytes(bytes.begin() + 8, bytes.begin() + 20));
    EXPECT_EQ(read_ok(*store_, id), data);
}

// The last argument of write() says whether an existing object may be replaced. If it is false and
// the object exists, the answer is a conflict and the old data stays.
TEST_F(ObjectStoreTest, WriteRemoveAndTheirAnswers)
{
    const Bytes id = bytes_of("counter");
    EXPECT_EQ(store_->read(id).error(), TEE_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(store_->remove(id), TEE_ERROR_ITEM_NOT_FOUND);
    ASSERT_EQ(store_->write(id, bytes_of("1"), false), TEE_SUCCESS);
    EXPECT_EQ(store_->write(id, bytes_of("2"), false), TEE_ERROR_ACCESS_CONFLICT);
    EXPECT_EQ(read_ok(*store_, id), bytes_of("1"));
    ASSERT_EQ(store_->write(id, bytes_of("3"), true), TEE_SUCCESS);
    EXPECT_EQ(read_ok(*store_, id), bytes_of("3"));
    EXPECT_EQ(store_->remove(id), TEE_SUCCESS);
    EXPECT_EQ(store_->read(id).error(), TEE_ERROR_ITEM_NOT_FOUND);

    // An ID needs at least one byte and at most TEE_OBJECT_ID_MAX_LEN; these two lie just outside
    // either end.
    for (const Bytes& bad : {Bytes{}, Bytes(TEE_OBJECT_ID_MAX_LEN + 1, 'x')}) {
        EXPECT_EQ(store_->write(bad, bytes_of("x"), true), TEE_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(store_->read(bad).error(), TEE_ERROR_BAD_PARAMETERS);
    }
    // Without its state directory the storage is not there to write to.
    auto lost = open_store(std::filesystem::path(state_.path()) / "missing");
    // Opening the store over a missing directory succeeded, or open_store would have thrown. It is
    // the write that reports the problem, and it does so without creating the state directory.
    EXPECT_EQ(lost->write(id, bytes_of("x"), true), TEE_ERROR_STORAGE_NOT_AVAILABLE);
}

TEST_F(ObjectStoreTest, AnyChangedByteMakesTheObjectCorruptAndTheFileStays)
{
    const Bytes id = bytes_of("sealed");
    ASSERT_EQ(store_->write(id, bytes_of("some data worth keeping"), false), TEE_SUCCESS);
    const auto file = store_->path_of(id);
    const Bytes original = read_file(file);
    // The offsets follow the file's layout: magic from 0, version at 4, reserved bytes up to 7,
    // nonce from 8, ciphertext from 20 and the tag in the last 16 bytes. The other changes alter
    // only the length.
    const struct {
        const char* name;
        std::function<void(Bytes&)> change;
    } changes[] = {
        {"magic", [](Bytes& b) { b[0] ^= 0x20; }},       {"version", [](Bytes& b) { b[4] = 2; }},
        {"reserved byte", [](Bytes& b) { b[7] = 1; }},   {"nonce", [](Bytes& b) { b[8] ^= 0x01; }},
        {"ciphertext", [](Bytes& b) { b[20] ^= 0x80; }}, {"tag", [](Bytes& b) { b.back() ^= 0x01; }},
        {"truncated", [](Bytes& b) { b.pop_back(); }},   {"extended", [](Bytes& b) { b.push_back(0); }},
        {"header only", [](Bytes& b) { b.resize(8); }},  {"empty", [](Bytes& b) { b.clear(); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        // Each change starts from the intact file, so every failure is due to that one change
        // alone.
        Bytes changed = original;
        c.change(changed);
        write_file(file, changed);
        EXPECT_EQ(store_->read(id).error(), TEE_ERROR_CORRUPT_OBJECT);
        // A failed read neither deletes nor repairs the file.
        EXPECT_EQ(read_file(file), changed);
    }
}

TEST_F(ObjectStoreTest, FileMovedToAnotherNameOrTaFailsToOpen)
{
    const Bytes id = bytes_of("alpha");
    ASSERT_EQ(store_->write(id, bytes_of("alpha's data"), false), TEE_SUCCESS);

    // An ID of the same length: only the ID itself tells the files apart.
    std::filesystem::copy_file(store_->path_of(id), store_->path_of(bytes_of("omega")));
    EXPECT_EQ(store_->read(bytes_of("omega")).error(), TEE_ERROR_CORRUPT_OBJECT);

    // Another TA on the same device, with the file copied into its folder.
    auto other = open_store(state_.path(), OTHER_TA_UUID);
    // The other TA's folder comes into being with its first write; without it the copy below would
    // have nowhere to go.
    ASSERT_EQ(other->write(bytes_of("unrelated"), bytes_of("x"), false), TEE_SUCCESS);
    std::filesystem::copy_file(store_->path_of(id), other->path_of(id));
    EXPECT_EQ(other->read(id).error(), TEE_ERROR_CORRUPT_OBJECT);

    // The same TA on another device.
    std::array<uint8_t, 32> other_device = HARDWARE_KEY;
    // One bit of the hardware key differs. Directory and UUID are the same, so this store finds
    // the very same file and fails only on opening its contents.
    other_device[31] ^= 1;
    auto elsewhere = open_store(state_.path(), TA_UUID, {}, other_device);
    EXPECT_EQ(elsewhere->read(id).error(), TEE_ERROR_CORRUPT_OBJECT);

    // The original still opens, so the failures above come from where the file was and which key
    // was used, not from damage to it.
    EXPECT_EQ(read_ok(*store_, id), bytes_of("alpha's data"));
}

TEST_F(ObjectStoreTest, FailedWriterLeavesTheOldObject)
{
    // The writer below refers to both variables. They are declared before the store so that they
    // outlive it, and changing fail_with makes later writes fail without opening another store.
    int fail_with = 0;
    int calls = 0;
    auto store = open_store(state_.path(), TA_UUID,
                            [&](const std::filesystem::path& path,
                                std::span<const uint8_t> bytes) -> std::expected<void, emu::FileError> {
                                // Counting shows that the store really writes through this
                                // function, and once for one object.
                                ++calls;
                                if (fail_with)
                                    return std::unexpected(emu::FileError{fail_with, "injected"});
                                return emu::write_file_atomically(path, bytes, 0600);
                            });
    const Bytes id = bytes_of("config");
    ASSERT_EQ(store->write(id, bytes_of("old"), false), TEE_SUCCESS);
    EXPECT_EQ(calls, 1);
    // Running out of disk space or of quota is reported as no space; the other errors mean the
    // storage is not available.
    for (auto [error_number, expected] :
         {std::pair{ENOSPC, TEE_ERROR_STORAGE_NO_SPACE}, std::pair{EDQUOT, TEE_ERROR_STORAGE_NO_SPACE},
          std::pair{EIO, TEE_ERROR_STORAGE_NOT_AVAILABLE},
          std::pair{EROFS, TEE_ERROR_STORAGE_NOT_AVAILABLE}}) {
        fail_with = error_number;
        EXPECT_EQ(store->write(id, bytes_of("new"), true), expected) << error_number;
        // The old object must be read back after each failure, so the store may not remove or
        // alter it before the new file is in place.
        EXPECT_EQ(read_ok(*store, id), bytes_of("old"));
    }
}

// A write sweeps the temporaries killed writers left for that object, under the name this
// release gives them and the one earlier releases gave them; another object's stay.
TEST_F(ObjectStoreTest, AWriteRemovesTheTemporariesKilledWritersLeft)
{
    const Bytes id = bytes_of("flip");
    ASSERT_EQ(store_->write(id, bytes_of("1"), false), TEE_SUCCESS);
    const std::filesystem::path dir = store_->path_of(id).parent_path();
    const std::string object = store_->path_of(id).filename();
    const std::string other = store_->path_of(bytes_of("flop")).filename();
    // The two names differ only in form. The same two forms made for "flop" go into `kept`, so a
    // sweep that ignored the object's name would be noticed.
    const std::vector<std::string> abandoned = {base::temporary_name_for(object),
                                                "." + object + ".tmp-0123456789abcdef"};
    const std::vector<std::string> kept = {base::temporary_name_for(other),
                                           "." + other + ".tmp-0123456789abcdef"};
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const auto& names : {abandoned, kept})
        for (const std::string& name : names) {
            write_file(dir / name, bytes_of("left"));
            // Sets access and modification times far in the past. This has to follow write_file,
            // which would set the modification time to now.
            ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), long_ago, 0), 0);
        }

    ASSERT_EQ(store_->write(id, bytes_of("2"), true), TEE_SUCCESS);
    for (const std::string& name : abandoned)
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const std::string& name : kept)
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    EXPECT_EQ(read_ok(*store_, id), bytes_of("2"));
}

// Replacing an object is one step: a writer killed at any moment leaves the old version or
// the new one, whole.
TEST_F(ObjectStoreTest, ObjectSurvivesAWriterKilledMidReplace)
{
    const Bytes id = bytes_of("flip");
    // Differing in both letter and length, so a mixture or a cut-off version equals neither of
    // them.
    const Bytes a(200000, 'a'), b(100000, 'b');
    ASSERT_EQ(store_->write(id, a, false), TEE_SUCCESS);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // Tells the parent when the child has finished its first replace. No byte is ever sent;
        // closing the write end is the message.
        testsupport::Pipe ready = testsupport::make_pipe();
        auto child = testsupport::fork_child([&] {
            ready.read.reset();
            for (int i = 0;; ++i) {
                // Even passes write b and odd ones a, so each replace changes the contents. The
                // loop ends only if a write fails; otherwise the child runs until it is killed.
                if (store_->write(id, i % 2 ? a : b, true) != TEE_SUCCESS)
                    return 1;
                if (i == 0)
                    ready.write.reset(); // one replace done: the next ones are the target
            }
        });
        ASSERT_TRUE(child) << child.error().text();
        // The parent's own copy of the write end must go too, or the read below would never see
        // the end of the file.
        ready.write.reset();
        char byte;
        ASSERT_EQ(::read(ready.read.get(), &byte, 1), 0); // end of file: the first replace is done
        // Spreads the kill over just under 3 milliseconds: round 1 waits 397 microseconds, round 7
        // waits 2779, and round 8 wraps to 176.
        std::this_thread::sleep_for(std::chrono::microseconds(round * 397 % 3000));
        child->signal(SIGKILL);
        const int status = child->wait();
        // A child whose write failed exits with 1, which also closes the pipe and lets the read
        // above succeed. Only this check tells that apart from a writer killed at work.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed before it was killed";
        // The next round starts from whatever this one left, temporaries of the killed writer
        // included.
        Bytes now = read_ok(*store_, id);
        EXPECT_TRUE(now == a || now == b) << "a torn object of " << now.size() << " bytes";
    }
}

} // namespace
} // namespace tahost_test

// The shared POSIX layer where the programs' own tests do not reach it: big-endian integers,
// errno text, descriptors handed around, reads without a limit, and replacements with another
// mode.
#include <base/byte_order.h>
#include <base/os_error.h>
#include <base/read_whole_file.h>
#include <base/replace_file.h>
#include <base/unique_fd.h>
#include <pipe.h>
#include <temp_dir.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(ByteOrder, StoresAndLoadsMostSignificantByteFirst)
{
    std::array<uint8_t, 9> buffer{};
    // The 0xee filler makes a write past the eighth byte visible: the ninth element has to come
    // back unchanged.
    buffer.fill(0xee);
    base::store_be64(buffer, 0x0102030405060708);
    EXPECT_EQ(buffer, (std::array<uint8_t, 9>{1, 2, 3, 4, 5, 6, 7, 8, 0xee})) << "only 8 bytes are written";
    EXPECT_EQ(base::load_be64(buffer), 0x0102030405060708u);
    EXPECT_EQ(base::load_be32(buffer), 0x01020304u);
    EXPECT_EQ(base::load_be16(buffer), 0x0102u);

    // The top bit of every byte survives (no sign extension of the bytes on the way).
    base::store_be32(buffer, 0xfffefdfc);
    // If 0xfc were widened as a signed char it would become 0xfffffffc, and combining it with the
    // other bytes would give 0xffffffff instead of 0xfffefdfc.
    EXPECT_EQ(base::load_be32(buffer), 0xfffefdfcu);
    base::store_be16(std::span(buffer).subspan(4), 0x80ff);
    EXPECT_EQ(base::load_be16(std::span(buffer).subspan(4)), 0x80ffu);
    base::store_be64(buffer, UINT64_MAX - 1);
    EXPECT_EQ(base::load_be64(buffer), UINT64_MAX - 1);
}

// F_GETFD changes nothing and fails for a number that is not open. Ask right after the event under
// test, since a later open may reuse a freed number.
bool is_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(OsError, DescriptionThenNumber)
{
    EXPECT_EQ(base::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(base::os_error_text(ENOSPC), "No space left on device (os error 28)");
    EXPECT_EQ(base::os_error_text(4242), "Unknown error 4242 (os error 4242)");
    // The emulator's messages carry the description alone, exactly as the C library words it.
    EXPECT_EQ(base::os_error_description(EACCES), "Permission denied");
    EXPECT_EQ(base::os_error_description(4242), "Unknown error 4242");
}

TEST(UniqueFd, ClosesExactlyTheDescriptorItOwns)
{
    testsupport::Pipe pipe = testsupport::make_pipe();
    // The numbers are noted before the moves, because afterwards the pipe's own wrappers no longer
    // hold them.
    const int read_end = pipe.read.get(), write_end = pipe.write.get();

    base::UniqueFd moved(std::move(pipe.read));
    EXPECT_FALSE(pipe.read);
    EXPECT_EQ(moved.get(), read_end);
    moved = std::move(pipe.write); // closes the read end, takes the write end
    EXPECT_FALSE(is_open(read_end));
    EXPECT_TRUE(is_open(write_end));

    // After release() the wrapper is empty, so the reset() below must leave this number open and
    // the test has to close it itself.
    const int released = moved.release();
    EXPECT_FALSE(moved);
    moved.reset();
    EXPECT_TRUE(is_open(released)) << "a released descriptor is no longer closed";
    ::close(released);
}

// A pipe, read through its /dev/fd name, once its writer has written everything.
std::string pipe_name_with(const testsupport::Pipe& pipe, const Bytes& content)
{
    // Nothing reads yet, so the content must fit into the pipe's buffer (65536 bytes by default on
    // Linux); a larger blocking write would hang here.
    EXPECT_EQ(::write(pipe.write.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    return "/dev/fd/" + std::to_string(pipe.read.get());
}

TEST(ReadWholeFile, WithoutALimitAPipeReadsToItsEnd)
{
    testsupport::Pipe pipe = testsupport::make_pipe();
    const Bytes content(20000, 'p');
    const std::string name = pipe_name_with(pipe, content);
    // A reader meets the end of a pipe only once no write end is open; without this the read below
    // would wait forever.
    pipe.write.reset();
    auto read = base::read_whole_file<Bytes>(name, SIZE_MAX);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, content);
}

TEST(ReadWholeFile, APipeIsRefusedOneByteBeyondItsLimit)
{
    // The limit is inclusive: 10000 bytes pass a limit of 10000 and fail 9999 with EFBIG. A pipe
    // has no length to ask for beforehand, so the excess shows only by reading.
    for (size_t limit : {size_t{0}, size_t{9999}, size_t{10000}}) {
        testsupport::Pipe pipe = testsupport::make_pipe();
        const std::string name = pipe_name_with(pipe, Bytes(10000, 'q'));
        pipe.write.reset();
        auto read = base::read_whole_file<base::ByteBuffer>(name, limit);
        if (limit >= 10000)
            EXPECT_EQ(read.value_or(base::ByteBuffer{}).size(), 10000u);
        else
            EXPECT_EQ(read ? 0 : read.error(), EFBIG) << limit;
    }
}

// A FIFO whose writer is there but has not written yet is waited for, and read to the end the
// writer makes: its bytes, or nothing when it closes without writing (not the ENXIO of a FIFO
// nobody has open for writing).
TEST(ReadWholeFile, AWriterThatHasNotWrittenYetIsWaitedFor)
{
    for (const Bytes& later : {Bytes(70000, 'w'), Bytes{}}) {
        SCOPED_TRACE(later.size());
        testsupport::Pipe pipe = testsupport::make_pipe();
        const std::string name = "/dev/fd/" + std::to_string(pipe.read.get());
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (!later.empty()) {
                EXPECT_EQ(::write(pipe.write.get(), later.data(), later.size()),
                          static_cast<ssize_t>(later.size()));
            }
            pipe.write.reset();
        });
        auto read = base::read_whole_file<Bytes>(name, SIZE_MAX);
        writer.join();
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, later);
    }
}

// The mask drops the file type and keeps the permission, set-id and sticky bits. If stat fails,
// the failure is recorded and the zeroed struct yields 0.
mode_t mode_of(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(ReplaceFile, ReplacesWholeWithTheModeAskedAndLeavesNothingElse)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("state");
    // The umask belongs to the whole process, so it is pinned for the expectations and put back
    // afterwards. 0600 loses nothing to 022, while 0666 becomes 0644; the second result also shows
    // that the old file's 0600 is not inherited.
    const mode_t umask_before = ::umask(022);
    ASSERT_TRUE(base::replace_file(path, Bytes{1, 2, 3}, 0600));
    EXPECT_EQ(mode_of(path), 0600u);
    ASSERT_TRUE(base::replace_file(path, Bytes{4}));
    EXPECT_EQ(mode_of(path), 0644u) << "0666 before the umask";
    ::umask(umask_before);
    EXPECT_EQ(base::read_whole_file<Bytes>(path, 16).value_or(Bytes{}), Bytes{4});

    // A temporary file left behind by either replacement would appear as a second name.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"state"});

    auto refused = base::replace_file(dir.file("missing/state"), Bytes{1});
    EXPECT_EQ(refused ? 0 : refused.error(), ENOENT);
}

} // namespace

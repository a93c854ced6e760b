// Secure storage: what is on disk, what a damaged file does, and what failed writes and
// sudden deaths leave behind.
#include "sealing_ta_fixture.h"

#include <base/read_whole_file.h>
#include <sealing_objects.h>

#include <process.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace sealing_test {
namespace {

Bytes read_bytes(const std::filesystem::path& path)
{
    return base::read_whole_file<Bytes>(path, SIZE_MAX).value_or(Bytes{});
}

// Permission bits without the file type. If stat fails, the zeroed struct gives 0, which matches
// none of the modes expected below.
mode_t mode_of(const std::filesystem::path& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Objects of a provisioned device on disk (sealing_objects.h).
constexpr std::string_view OBJECTS[] = {SEALING_DEVICE_OBJECT, SEALING_ROOT_KEY_COPY_0,
                                        SEALING_COUNTERS_COPY_0, SEALING_COUNTERS_COPY_1};

TEST(StorageTest, PrivateFilesAndNoKeyInTheClear)
{
    TempDir dir;
    auto ta = open_ta(environment(dir));
    ASSERT_TRUE(ta);
    ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
    EXPECT_EQ(mode_of(dir.file("ta")), 0700u);
    EXPECT_EQ(mode_of(storage_dir(dir)), 0700u);
    for (std::string_view object : OBJECTS)
        EXPECT_EQ(mode_of(object_file(dir, object)), 0600u) << object;
    // Writing the same counters again gives other bytes (a fresh nonce): objects are
    // encrypted, never stored as they are.
    const Bytes before = read_bytes(object_file(dir, SEALING_COUNTERS_COPY_0));
    ta->seal_ok(text_bytes("x")); // the first seal reserves counters: a write
    const Bytes after = read_bytes(object_file(dir, SEALING_COUNTERS_COPY_0));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_NE(Bytes(after.begin() + 8, after.end()), Bytes(before.begin() + 8, before.end()));
}

TEST(StorageTest, DamagedStateIsAnErrorNeverAReset)
{
    TempDir dir;
    {
        auto ta = open_ta(environment(dir));
        ASSERT_TRUE(ta);
        ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
        ta->seal_ok(text_bytes("x"));
    }
    for (std::string_view object : OBJECTS) {
        const std::filesystem::path file = object_file(dir, object);
        const Bytes good = read_bytes(file);
        ASSERT_FALSE(good.empty()) << object;
        const std::vector<std::pair<std::string, Bytes>> cases = {
            {"empty", {}},
            {"truncated", Bytes(good.begin(), good.end() - 1)},
            {"header",
             [&] {
                 Bytes b = good;
                 b[4] ^= 1;
                 return b;
             }()},
            {"payload",
             [&] {
                 Bytes b = good;
                 b[good.size() / 2] ^= 1;
                 return b;
             }()},
            {"tag",
             [&] {
                 Bytes b = good;
                 b.back() ^= 1;
                 return b;
             }()},
        };
        for (const auto& [name, bytes] : cases) {
            SCOPED_TRACE(std::string(object) + ": " + name);
            ASSERT_TRUE(emu::write_file_atomically(file, bytes));
            Session session(sealing_ta(environment(dir)));
            EXPECT_FALSE(session.ok());
            EXPECT_EQ(session.open_result(), TEE_ERROR_CORRUPT_OBJECT);
            EXPECT_EQ(read_bytes(file), bytes) << "the file was touched";
        }
        ASSERT_TRUE(emu::write_file_atomically(file, good));
    }
    EXPECT_FALSE(Session(sealing_ta(environment(dir, 2))).ok()) << "another device's storage";
    EXPECT_TRUE(Session(sealing_ta(environment(dir, 1))).ok());

    // One copy of the counters lost (a write cut short, or a damaged object the TEE deleted):
    // the other one holds them, and a block of counters is skipped in case the lost copy was
    // the newer.
    const uint64_t accepted = Session(sealing_ta(environment(dir))).info().accepted;
    std::filesystem::remove(object_file(dir, SEALING_COUNTERS_COPY_1));
    {
        Session session(sealing_ta(environment(dir)));
        ASSERT_TRUE(session.ok());
        EXPECT_EQ(session.info().accepted, accepted + SEALING_COUNTER_RESERVATION);
    }
    EXPECT_TRUE(std::filesystem::exists(object_file(dir, SEALING_COUNTERS_COPY_1))) << "made again";

    // A key whose counters are gone could see a counter issued twice: the TA will not start.
    std::filesystem::remove(object_file(dir, SEALING_COUNTERS_COPY_0));
    std::filesystem::remove(object_file(dir, SEALING_COUNTERS_COPY_1));
    Session session(sealing_ta(environment(dir)));
    EXPECT_EQ(session.open_result(), TEE_ERROR_CORRUPT_OBJECT);
    EXPECT_TRUE(std::filesystem::exists(object_file(dir, SEALING_ROOT_KEY_COPY_0)));
}

// A lost counters copy is written again a block up, and the next reservation must go to the
// copy still at the old value: had it gone to the one just written, the copies would lie two
// blocks apart, and losing the newer one then would bring a counter already issued back.
// Whichever copy goes first, and whichever after the next seal, no counter comes twice.
TEST(StorageTest, ACopyLostTwiceNeverReissuesACounter)
{
    namespace fs = std::filesystem;
    constexpr std::string_view COPIES[] = {SEALING_COUNTERS_COPY_0, SEALING_COUNTERS_COPY_1};
    for (std::string_view first_lost : COPIES) {
        for (std::string_view then_lost : COPIES) {
            SCOPED_TRACE(std::string(first_lost) + ", then " + std::string(then_lost));
            TempDir dir;
            {
                auto ta = open_ta(environment(dir));
                ASSERT_TRUE(ta);
                ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
                ta->seal_ok(text_bytes("x"));
            }
            fs::remove(object_file(dir, first_lost));
            uint64_t issued = 0;
            {
                auto ta = open_ta(environment(dir)); // repairs the copy, then reserves a block
                ASSERT_TRUE(ta);
                issued = blob_counter(ta->seal_ok(text_bytes("y")));
            }
            fs::remove(object_file(dir, then_lost));
            auto ta = open_ta(environment(dir));
            ASSERT_TRUE(ta);
            EXPECT_GT(blob_counter(ta->seal_ok(text_bytes("z"))), issued);
        }
    }
}

// A store whose file writes fail while `failing` is set.
struct FlakyStorage {
    // Keeps a reference to `dir`, and the writer made in open() captures `this`: both the folder
    // and this object must outlive the session.
    explicit FlakyStorage(const TempDir& dir) : dir_(dir) {}
    std::unique_ptr<Session> open()
    {
        return open_ta(environment(dir_),
                       [this](const std::filesystem::path& path,
                              std::span<const uint8_t> bytes) -> std::expected<void, emu::FileError> {
                           // Counts attempts, so a write that is made to fail counts too.
                           ++writes;
                           if (failing)
                               return std::unexpected(emu::FileError{ENOSPC, "write: no space (injected)"});
                           return emu::write_file_atomically(path, bytes);
                       });
    }
    const TempDir& dir_;
    bool failing = false;
    int writes = 0;
};

TEST(StorageTest, FailedWritesChangeNothing)
{
    TempDir dir;
    FlakyStorage storage(dir);
    auto ta = storage.open();
    ASSERT_TRUE(ta);

    storage.failing = true;
    // The injected ENOSPC reaches the client as out of memory. The TA must not keep the new key in
    // its memory either, hence the checks of info and seal.
    EXPECT_EQ(ta->command(SealingTaCommand::Provision), TEEC_ERROR_OUT_OF_MEMORY);
    EXPECT_FALSE(ta->info().provisioned());
    EXPECT_EQ(ta->seal(text_bytes("x")).result, TEEC_ERROR_BAD_STATE);

    storage.failing = false;
    ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
    // This seal reserves a block of counters while writes still work. It has to come before the
    // snapshot of the files, as the seals further down live on that block.
    Bytes blob = ta->seal_ok(text_bytes("survives"));
    const Info info = ta->info();
    auto objects_on_disk = [&] {
        std::vector<Bytes> all;
        for (std::string_view object : OBJECTS)
            all.push_back(read_bytes(object_file(dir, object)));
        return all;
    };
    const std::vector<Bytes> on_disk = objects_on_disk();

    storage.failing = true;
    EXPECT_EQ(ta->command(SealingTaCommand::Rotate), TEEC_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(ta->command(SealingTaCommand::Zeroize), TEEC_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(objects_on_disk(), on_disk);
    // The raw reply covers flags, device tag, floor and accepted counter at once: a failed rotate
    // or zeroize may not show in memory any more than on disk.
    EXPECT_EQ(ta->info().raw, info.raw);
    EXPECT_EQ(ta->unseal(blob).bytes, text_bytes("survives"));

    // Seals go on from the reservation until a new block needs a write; that seal fails, and
    // nothing was handed out beyond what the file covers.
    uint64_t last_handed_out = blob_counter(blob);
    Outcome o;
    int seals = 0;
    // The bound of 1000 only ends the loop if no seal ever fails; `o` then holds a success and the
    // next check reports it.
    while ((o = ta->seal(text_bytes("more"))).result == TEEC_SUCCESS && seals < 1000) {
        last_handed_out = blob_counter(o.bytes);
        ++seals;
    }
    EXPECT_EQ(o.result, TEEC_ERROR_OUT_OF_MEMORY);
    // The 4 is the length of "more": the output keeps its full size and stays zero.
    EXPECT_EQ(o.bytes, Bytes(4 + SEALING_TA_BLOB_OVERHEAD, 0)) << "no blob on failure";
    EXPECT_GT(seals, 0) << "seals within the reserved block need no write";
    EXPECT_EQ(objects_on_disk(), on_disk);

    // What a restart finds: the old state, complete, and no counter to reissue.
    ta.reset();
    // Opened without the failing writer, so the seal at the end can reserve a new block.
    auto reloaded = open_ta(environment(dir));
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(reloaded->info().provisioned());
    EXPECT_EQ(reloaded->info().seal_floor, info.seal_floor);
    EXPECT_EQ(reloaded->unseal(blob).bytes, text_bytes("survives"));
    // The file was last written before the loop, yet it must already cover the counters handed out
    // there: a restart goes on above the whole reserved block, not above the last counter it saw
    // used.
    EXPECT_GT(blob_counter(reloaded->seal_ok(text_bytes("next"))), last_handed_out);
}

TEST(StorageTest, OneWritePerReservedBlockOfCounters)
{
    TempDir dir;
    FlakyStorage storage(dir);
    auto ta = storage.open();
    ASSERT_TRUE(ta);
    ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
    int after_provision = storage.writes;
    // With a reservation of N, seal 1 and seal N + 1 each write and the others do not, so 2N seals
    // make two writes; a third would come with seal 2N + 1.
    for (uint64_t i = 0; i < 2 * SEALING_COUNTER_RESERVATION; ++i)
        ta->seal_ok(text_bytes("x"));
    EXPECT_EQ(storage.writes - after_provision, 2);
}

// A child process seals (and now and then rotates) in a loop, reporting each counter once
// its blob is out; it is killed with SIGKILL at different moments. Whatever the moment, the
// state loads and the next counter is above every one handed out.
TEST(StorageTest, KilledAtAnyMomentNeverReissuesACounter)
{
    TempDir dir;
    {
        auto ta = open_ta(environment(dir));
        ASSERT_TRUE(ta);
        ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
    }
    uint64_t highest = 0;
    // The folder is kept between rounds, so each child starts from what the last kill left. The
    // child rotates at i = 96, 193, 290 and so on: report 300 comes after three rotations, report
    // 700 after seven, the first two counts before any.
    for (int reports_before_kill : {1, 37, 300, 700}) {
        SCOPED_TRACE(reports_before_kill);
        testsupport::Pipe reports = testsupport::make_pipe();
        auto child = testsupport::fork_child([&] {
            reports.read.reset();
            Session ta(sealing_ta(environment(dir)));
            if (!ta.ok())
                return 2;
            Bytes plaintext = text_bytes("child");
            for (int i = 0;; ++i) {
                if (i % 97 == 96 && ta.command(SealingTaCommand::Rotate) != TEEC_SUCCESS)
                    return 3;
                Outcome o = ta.seal(plaintext);
                if (o.result != TEEC_SUCCESS)
                    return 4;
                uint64_t counter = blob_counter(o.bytes);
                // Reported only after the seal has returned, so each counter in the pipe was
                // really handed out. Eight bytes go into a pipe in one piece, so a kill leaves no
                // half report.
                if (::write(reports.write.get(), &counter, sizeof counter) != sizeof counter)
                    return 5;
            }
        });
        ASSERT_TRUE(child) << child.error().text();
        // The parent's copy of the write end must be closed, or the read loop would never see the
        // end of the pipe once the child is dead.
        reports.write.reset();
        uint64_t counter = 0;
        int reports_seen = 0;
        bool killed = false;
        // Reading goes on after the kill until the pipe is empty: counters reported before the
        // child died count as handed out too, and `highest` has to include them.
        while (::read(reports.read.get(), &counter, sizeof counter) == sizeof counter) {
            EXPECT_GT(counter, highest);
            highest = counter;
            if (++reports_seen == reports_before_kill && !killed) {
                child->signal(SIGKILL);
                killed = true;
            }
        }
        const int status = child->wait();
        // Exit codes 2 to 5 mean that the child's open, rotate, seal or report failed; only death
        // by a signal is the case under test.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child stopped on its own, status " << status;

        auto ta = open_ta(environment(dir));
        ASSERT_TRUE(ta);
        EXPECT_TRUE(ta->info().provisioned());
        EXPECT_GE(ta->info().accepted, highest);
        Bytes blob = ta->seal_ok(text_bytes("after the kill"));
        EXPECT_GT(blob_counter(blob), highest);
        // The parent's own seal used a counter as well, so the next child has to start above it.
        highest = blob_counter(blob);
    }
}

} // namespace
} // namespace sealing_test

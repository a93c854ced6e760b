/*
 * Drives the seal and unseal commands by running the program itself, and judges them by exit code,
 * both output streams, the files left on disk and the trace of TEE calls. The fixture gives each
 * test a provisioned secure world with an empty trace, so calls counted later belong to the test's
 * own runs. Tests that need an injected fault or a second device build a world of their own, whose
 * fault plan is set at construction. The literal blob sizes rest on an overhead of 52 bytes.
 */
#include "blackbox.h"

#include <fmt/format.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <regex>

using namespace blackbox;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

class KeystowSeal : public testing::Test {
protected:
    void SetUp() override
    {
        RunResult r = keystow(world_, {"provision"});
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // root key.
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Provisioning makes TEE calls of its own; left in the trace, they would upset the tests
        // that expect no calls or exactly one.
        world_.clear_trace();
    }

    // Seals `content` into dir/name and returns the blob's bytes.
    std::string seal(const std::string& name, const std::string& content)
    {
        // The checks here are EXPECT, since ASSERT cannot be used in a function that returns a
        // value: after a failed seal the caller still goes on with whatever was read.
        write_file(dir_.file(name), content);
        RunResult r = keystow(world_, {"seal", dir_.file(name)});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return read_file(dir_.file(name + ".blob"));
    }

    SecureWorld world_;
    TempDir dir_;
};

// Each byte value three times, 768 bytes in all, so that NUL, newline and bytes above 0x7f occur
// in the middle of the data and not just at its ends.
std::string binary_bytes()
{
    std::string bytes;
    for (int round = 0; round < 3; ++round)
        for (int b = 0; b < 256; ++b)
            bytes += static_cast<char>(b);
    return bytes;
}

TEST_F(KeystowSeal, RoundTrips)
{
    // The cases share one path, so from the second on each seal also replaces the blob of the case
    // before, whether that was shorter or longer.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"no trailing newline", "secret"},
        {"4095 bytes", std::string(4095, 'a')},
        {"binary", binary_bytes()},
        {"1 MiB", std::string(1 << 20, '\x5a')},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        const std::string path = dir_.file("note");
        write_file(path, content);
        // The surplus argument must change nothing: the run succeeds and reports only the first
        // path.
        RunResult sealed = keystow(world_, {"seal", path, "ignored"});
        ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
        EXPECT_EQ(sealed.err, "");
        std::smatch m;
        const std::regex line("seal: (\\d+) B -> (.*) \\((\\d+) B\\), counter=(\\d+)\n");
        // regex_match has to cover the whole output, so a second line or a missing newline fails
        // here.
        ASSERT_TRUE(std::regex_match(sealed.out, m, line)) << sealed.out;
        EXPECT_EQ(m[1], std::to_string(content.size()));
        EXPECT_EQ(m[2], path + ".blob");
        EXPECT_EQ(m[3], std::to_string(content.size() + SEALING_TA_BLOB_OVERHEAD));
        const std::string blob = read_file(path + ".blob");
        ASSERT_EQ(blob.size(), content.size() + SEALING_TA_BLOB_OVERHEAD);
        uint64_t counter = 0;
        // The counter is stored big-endian: final bytes 01 02 after zeros give 1 << 8 | 2 = 258,
        // which the printed decimal must equal.
        for (size_t i = SEALING_TA_BLOB_COUNTER_OFFSET;
             i < SEALING_TA_BLOB_COUNTER_OFFSET + SEALING_TA_BLOB_COUNTER_SIZE; ++i)
            counter = counter << 8 | static_cast<uint8_t>(blob[i]);
        EXPECT_EQ(m[4], std::to_string(counter));

        RunResult unsealed = keystow(world_, {"unseal", path + ".blob"});
        EXPECT_EQ(unsealed.exit_code, 0) << unsealed.err;
        EXPECT_EQ(unsealed.err, "");
        // Compared inside EXPECT_TRUE so that a mismatch does not print up to 1 MiB of content.
        EXPECT_TRUE(unsealed.out == content) << "plaintext differs";
    }
    EXPECT_TRUE(released_in_order(world_.trace()));
}

// Whoever can read a blob can have this device unseal it: a blob is created with the
// permission bits of the file it seals, less the umask, and so is never more readable than
// that file. A blob already there, however open, is replaced by one with these bits.
TEST_F(KeystowSeal, ABlobIsNoMoreReadableThanItsFile)
{
    // The expected mode is the file's permission bits without those in the umask: 0644 under 027
    // gives 0640. For 04750 under 022 the set-user-ID bit is dropped, and 0750 has no bit in
    // common with 022, so it stays.
    const struct {
        mode_t file;
        mode_t umask;
        mode_t blob;
    } cases[] = {
        {0600, 022, 0600}, {0644, 022, 0644}, {0644, 027, 0640},  {0640, 077, 0600},
        {0400, 022, 0400}, {0666, 002, 0664}, {04750, 022, 0750}, // set-user-ID is no permission
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("file {:04o}, umask {:03o}", c.file, c.umask));
        const std::string path = dir_.file(fmt::format("secret-{:o}-{:o}", c.file, c.umask));
        write_file(path, "db password\n");
        ASSERT_EQ(::chmod(path.c_str(), c.file), 0);
        write_file(path + ".blob", "an earlier blob");
        // Mode 0666 is expected in no case, so a seal that rewrote the old file in place and kept
        // its mode would fail each of them.
        ASSERT_EQ(::chmod((path + ".blob").c_str(), 0666), 0);

        // The umask belongs to the whole process and is inherited by the program it starts. It is
        // restored before the first assertion, which could otherwise leave the test early with the
        // changed mask in force.
        const mode_t umask_before = ::umask(c.umask);
        RunResult r = keystow(world_, {"seal", path});
        ::umask(umask_before);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        struct stat blob {};
        ASSERT_EQ(::stat((path + ".blob").c_str(), &blob), 0);
        // The mask 07777 keeps the set-ID and sticky bits as well, so a set-user-ID bit carried
        // over to the blob would show.
        EXPECT_EQ(blob.st_mode & 07777, c.blob) << fmt::format("{:04o}", blob.st_mode & 07777);
    }
}

TEST_F(KeystowSeal, CountersNeverRepeat)
{
    std::set<std::string> counters;
    // Bytes 16 to 23 of the blob, compared raw. The set drops duplicates, so one repeated counter
    // leaves fewer than five entries.
    for (int i = 0; i < 5; ++i)
        counters.insert(seal("n" + std::to_string(i), "x").substr(16, 8));
    EXPECT_EQ(counters.size(), 5u);
}

TEST_F(KeystowSeal, ReadFailuresDoNotTouchTheTee)
{
    mkdir(dir_.file("directory").c_str(), 0755);
    mkfifo(dir_.file("fifo").c_str(), 0600);
    symlink(dir_.file("nowhere").c_str(), dir_.file("dangling").c_str());
    const struct {
        std::string path;
        std::string err;
    } cases[] = {
        {dir_.file("missing"), "No such file or directory (os error 2)"},
        {dir_.file("directory"), "Is a directory (os error 21)"},
        {dir_.file("dangling"), "No such file or directory (os error 2)"},
        // Waiting for a writer that may never come would hang the command.
        {dir_.file("fifo"), "No such device or address (os error 6)"},
    };
    for (const auto& c : cases) {
        // Both commands read their input first and so must fail with the same text.
        for (std::string word : {"seal", "unseal"}) {
            RunResult r = keystow(world_, {word, c.path});
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "ERROR: 读 " + c.path + ": " + c.err + "\n");
            EXPECT_EQ(r.exit_code, 1);
        }
        EXPECT_NE(access((c.path + ".blob").c_str(), F_OK), 0) << "no output file is created";
    }
    // Holds only if the input is read before a context is created. A file that is readable but too
    // short gets further: ShortAndMinimalBlobs expects an opened session for it.
    EXPECT_TRUE(world_.trace().empty());
}

TEST_F(KeystowSeal, OutputNameAndOverwrite)
{
    const std::string first = seal("a.blob", "one");
    EXPECT_EQ(first.size(), 55u) << "a path ending in .blob gets a second suffix";
    // Four bytes plus 52 of overhead make 56, against 55 for the first blob, so the size alone
    // tells a replaced output from a stale one.
    const std::string second = seal("a.blob", "two!");
    EXPECT_EQ(read_file(dir_.file("a.blob.blob")).size(), 56u) << "an existing output is replaced";
    EXPECT_NE(first, second);
}

TEST_F(KeystowSeal, ShortAndMinimalBlobs)
{
    // One byte less than the overhead, the longest input that cannot be a blob.
    write_file(dir_.file("short"), std::string(51, 'K'));
    RunResult shorter = keystow(world_, {"unseal", dir_.file("short")});
    EXPECT_EQ(shorter.out, "");
    EXPECT_EQ(shorter.err, "ERROR: blob 太短（51 B）\n");
    EXPECT_EQ(shorter.exit_code, 1);
    EXPECT_EQ(count_calls(world_.trace(), "TEEC_OpenSession"), 1u) << "the session is opened first";
    EXPECT_EQ(count_calls(world_.trace(), "TEEC_InvokeCommand"), 0u) << "the TA is never invoked";

    // The blob of the empty plaintext, the overhead alone, unseals to nothing at all.
    const std::string empty_blob = seal("empty", "");
    ASSERT_EQ(empty_blob.size(), SEALING_TA_BLOB_OVERHEAD);
    RunResult empty = keystow(world_, {"unseal", dir_.file("empty.blob")});
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.exit_code, 0) << empty.err;
    // Type word 0x0065 is an input in slot 0 and an output in slot 1. The output has size 0, since
    // a blob of 52 bytes leaves no room for plaintext.
    EXPECT_EQ(count_calls(world_.trace(), "TEEC_InvokeCommand",
                          fmt::format("cmd={:#04x} types=0x0065 sizes={},0,0,0", SEALING_TA_CMD_UNSEAL,
                                      SEALING_TA_BLOB_OVERHEAD)),
              1u);

    // Any blob of that size reaches the TA, which refuses what it did not seal.
    write_file(dir_.file("garbage"), std::string(SEALING_TA_BLOB_OVERHEAD, 'K'));
    RunResult garbage = keystow(world_, {"unseal", dir_.file("garbage")});
    EXPECT_EQ(garbage.out, "");
    EXPECT_EQ(garbage.err.rfind("ERROR: ", 0), 0u);
    // The origin shows that the TA refused, not a length check in the client. The result code is
    // left open.
    EXPECT_NE(garbage.err.find(origin_ending(TEEC_ORIGIN_TRUSTED_APP)), std::string::npos) << garbage.err;
    EXPECT_EQ(garbage.exit_code, 1);
}

TEST_F(KeystowSeal, EverySingleBitFlipIsRefused)
{
    const std::string blob = seal("small", "hello");
    ASSERT_EQ(blob.size(), 57u);
    const std::string path = dir_.file("flipped");
    // 57 bytes make 456 runs. Bit 13, for example, is in byte 13 / 8 = 1 with mask 1 << 5 = 0x20.
    // The assertions are fatal so that the first accepted flip ends the loop.
    for (size_t bit = 0; bit < blob.size() * 8; ++bit) {
        std::string flipped = blob;
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
        write_file(path, flipped);
        RunResult r = keystow(world_, {"unseal", path});
        ASSERT_EQ(r.exit_code, 1) << "bit " << bit << " accepted";
        ASSERT_EQ(r.out, "") << "bit " << bit;
    }
}

TEST_F(KeystowSeal, RotateVoidsEarlierBlobs)
{
    seal("before", "old secret");
    ASSERT_EQ(keystow(world_, {"rotate"}).exit_code, 0);
    RunResult old = keystow(world_, {"unseal", dir_.file("before.blob")});
    EXPECT_EQ(old.out, "");
    EXPECT_EQ(old.exit_code, 1);
    // A new blob must still unseal, which shows that the refusal above comes from the changed key
    // and not from a TA that refuses everything after a rotation.
    seal("after", "new secret");
    EXPECT_EQ(keystow(world_, {"unseal", dir_.file("after.blob")}).out, "new secret");
}

TEST_F(KeystowSeal, BlobsSurviveARestartAndProvisionDoesNotReplaceTheKey)
{
    seal("kept", "kept secret");
    world_.restart();
    EXPECT_EQ(keystow(world_, {"unseal", dir_.file("kept.blob")}).out, "kept secret");
    // A second provision has to fail, and the unseal after it shows that the failed attempt left
    // the key as it was.
    EXPECT_EQ(keystow(world_, {"provision"}).exit_code, 1);
    EXPECT_EQ(keystow(world_, {"unseal", dir_.file("kept.blob")}).out, "kept secret");
}

TEST_F(KeystowSeal, AnotherDeviceRefusesTheBlob)
{
    seal("bound", "device secret");
    SecureWorld other;
    // The other world gets a root key too, so the refusal cannot be put down to a missing key.
    ASSERT_EQ(keystow(other, {"provision"}).exit_code, 0);
    RunResult r = keystow(other, {"unseal", dir_.file("bound.blob")});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(origin_ending(TEEC_ORIGIN_TRUSTED_APP)), std::string::npos) << r.err;
}

TEST_F(KeystowSeal, HeaderRejectedAfterTheBlobIsWritten)
{
    // The rule overwrites the version byte in the seal command's output buffer, slot 1, on its way
    // back. The client therefore writes a blob with a version it then rejects itself, which is why
    // the error line has no code or origin.
    SecureWorld world({.plan = invoke_rule(SEALING_UUID, SEALING_TA_CMD_SEAL,
                                           fmt::format("patch mem1@{}=02", SEALING_TA_BLOB_VERSION_OFFSET))});
    ASSERT_EQ(keystow(world, {"provision"}).exit_code, 0);
    write_file(dir_.file("v"), "abc");
    RunResult r = keystow(world, {"seal", dir_.file("v")});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: unsupported version\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(dir_.file("v.blob")).size(), 55u) << "the blob stays on disk";
    EXPECT_TRUE(released_in_order(world.trace()));
}

TEST_F(KeystowSeal, SealAndUnsealFailuresFromTheTa)
{
    // The plan supplies the outcome, so these worlds are not provisioned. A hangup is reported
    // with origin 2, the communication layer, where the planned TA errors carry origin 4.
    const struct {
        const char* word;
        std::string plan;
        std::string err;
    } cases[] = {
        {"seal",
         invoke_rule(SEALING_UUID, SEALING_TA_CMD_SEAL, fail(TEEC_ERROR_BAD_STATE, TEEC_ORIGIN_TRUSTED_APP)),
         "ERROR: Operation is not valid in the current state. (error code 0xffff0007, origin 0x4)\n"},
        {"unseal",
         invoke_rule(SEALING_UUID, SEALING_TA_CMD_UNSEAL, fail(TEEC_ERROR_SECURITY, TEEC_ORIGIN_TRUSTED_APP)),
         "ERROR: A security fault was detected. (error code 0xffff000f, origin 0x4)\n"},
        {"unseal", invoke_rule(SEALING_UUID, SEALING_TA_CMD_UNSEAL, "hangup"),
         "ERROR: Communication with a remote party failed. (error code 0xffff000e, origin 0x2)\n"},
    };
    write_file(dir_.file("p"), "plain");
    // 60 bytes is above the 52-byte minimum, so unseal passes the client's length check and
    // reaches the faulty call.
    write_file(dir_.file("p.blob"), std::string(60, 'b'));
    const std::string blob_before = read_file(dir_.file("p.blob"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        SecureWorld world({.plan = c.plan});
        RunResult r = keystow(world, {c.word, dir_.file(std::string(c.word) == "seal" ? "p" : "p.blob")});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(released_in_order(world.trace()));
    }
    // Compared after the loop, so it covers the failed seal and both failed unseals.
    EXPECT_EQ(read_file(dir_.file("p.blob")), blob_before) << "a failed seal leaves the old blob";
}

TEST_F(KeystowSeal, UnsealToAFullDeviceFails)
{
    // Three bytes are few enough to sit in an output buffer, where a full device goes unnoticed
    // until the flush; the program must report that error too.
    seal("short", "abc");
    RunResult r = keystow(world_, {"unseal", dir_.file("short.blob")},
                          {.stdout_mode = testsupport::StdoutMode::DevFull});
    EXPECT_EQ(r.err, "ERROR: 写 stdout: No space left on device (os error 28)\n");
    EXPECT_EQ(r.exit_code, 1);
}

// Names that start with a dot are listed, apart from the two directory entries, so a hidden
// temporary file would be seen. Sorting is needed because readdir promises no order. A directory
// that cannot be opened gives an empty list.
std::vector<std::string> entries_of(const std::string& directory)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(directory.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(KeystowSeal, FailedBlobWriteLeavesTheOldBlobWhole)
{
    // A small file system of its own, filled up: the only honest way to make a write fail
    // for root.
    TempDir mountpoint;
    // Mounting takes privileges that a test run may lack, so a refusal skips the test instead of
    // failing it.
    if (mount("tmpfs", mountpoint.path().c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // A guard, because a failed ASSERT returns early. Declared after the mount point's TempDir, it
    // is destroyed before it, so the file system is detached before the directory goes. MNT_DETACH
    // works even while something still holds it busy.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountpoint.path()};

    const std::string input = mountpoint.file("secret");
    // With 4 KiB pages the file system has 16: the input takes 4 and its blob, 52 bytes longer,
    // takes 5. The 7 left would hold a second blob, so the filler is needed to make the next seal
    // fail.
    write_file(input, std::string(16 * 1024, 's'));
    RunResult first = keystow(world_, {"seal", input});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const std::string old_blob = read_file(input + ".blob");
    // Fill what is left.
    write_file(mountpoint.file("filler"), "");
    // 64 chunks are 256 KiB, four times the file system's size, so the loop meets the end of space
    // well before it runs out.
    for (int i = 0; i < 64; ++i) {
        std::string chunk(4096, 'f');
        FILE* f = fopen(mountpoint.file("filler").c_str(), "a");
        size_t n = fwrite(chunk.data(), 1, chunk.size(), f);
        int closed = fclose(f);
        // stdio may buffer the chunk and meet the full device only when closing, so both results
        // count.
        if (n < chunk.size() || closed != 0)
            break;
    }
    RunResult r = keystow(world_, {"seal", input});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: 写 " + input + ".blob: No space left on device (os error 28)\n");
    EXPECT_EQ(r.exit_code, 1);
    // A seal that truncated the old blob before writing would already have lost it at this point.
    EXPECT_EQ(read_file(input + ".blob"), old_blob);
    EXPECT_EQ(entries_of(mountpoint.path()), (std::vector<std::string>{"filler", "secret", "secret.blob"}))
        << "no temporary file is left behind";
}

} // namespace

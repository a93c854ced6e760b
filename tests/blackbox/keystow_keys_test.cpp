/*
 * Follows the root key through provision, rotate and zeroize, then checks how planned TEE
 * failures, a crafted info reply, a failing stdout and state from an earlier release are reported.
 * Each command is a separate process, so what one leaves for the next lives in the secure world,
 * and the order of the calls in a test matters. Planned failures each get a world of their own.
 * The traces are checked for release in order after failures as well as successes.
 */
#include "blackbox.h"

#include <sys/stat.h>

#include <filesystem>

using namespace blackbox;

namespace {

const std::string PROVISION_OK = "provision: OK\n";
const std::string ROTATE_OK = "rotate: 新 root key 已生效，旧 blob 全部失效\n";
const std::string ZEROIZE_OK = "zeroize: root key 与水位线已删除\n";

TEST(KeystowKeys, LifecycleAgainstTheEmulatedTa)
{
    SecureWorld world;
    // Each call starts a new process, so the line shows the state held by the world and nothing
    // remembered by a client.
    auto info = [&] { return keystow(world, {"info"}); };

    RunResult before = info();
    EXPECT_EQ(before.exit_code, 0);
    EXPECT_NE(before.out.find(" provisioned=false\n"), std::string::npos) << before.out;

    RunResult provision = keystow(world, {"provision"});
    EXPECT_EQ(provision.out, PROVISION_OK);
    EXPECT_EQ(provision.err, "");
    EXPECT_EQ(provision.exit_code, 0);
    RunResult after = info();
    // The lowest flag bit and the `provisioned` word move together: 0x0000 with false before,
    // 0x0001 with true now, and back again after zeroize.
    EXPECT_EQ(after.out.rfind("info: ver=1.0 flags=0x0001 ", 0), 0u) << after.out;
    EXPECT_NE(after.out.find(" provisioned=true\n"), std::string::npos);

    // The command is still sent; the TA refuses to replace its key.
    RunResult again = keystow(world, {"provision"});
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "ERROR: Concurrent accesses caused conflict. (error code 0xffff0003, origin 0x4)\n");
    EXPECT_EQ(again.exit_code, 1);

    RunResult rotate = keystow(world, {"rotate", "now"});
    EXPECT_EQ(rotate.out, ROTATE_OK);
    EXPECT_EQ(rotate.exit_code, 0);

    RunResult zeroize = keystow(world, {"zeroize"});
    EXPECT_EQ(zeroize.out, ZEROIZE_OK);
    EXPECT_EQ(zeroize.exit_code, 0);
    RunResult gone = info();
    EXPECT_EQ(gone.out.rfind("info: ver=1.0 flags=0x0000 ", 0), 0u) << gone.out;
    EXPECT_NE(gone.out.find(" provisioned=false\n"), std::string::npos);

    // Without a key the command is still sent and the TA's answer reported.
    RunResult rotate_without_key = keystow(world, {"rotate"});
    EXPECT_EQ(rotate_without_key.out, "");
    // Origin 0x4 is the trusted application, so the refusal is the TA's own answer and not a check
    // made in the client.
    EXPECT_EQ(rotate_without_key.err,
              "ERROR: Operation is not valid in the current state. (error code 0xffff0007, origin 0x4)\n");
    EXPECT_EQ(rotate_without_key.exit_code, 1);
    EXPECT_TRUE(released_in_order(world.trace()));
}

TEST(KeystowKeys, TaRefusalsAndTeeFailures)
{
    // Each plan fails one step, and the error line must carry the code and origin that step gave.
    // The rotate row is the exception: its unknown code 0xffff3025 is printed as it is, but origin
    // 9 comes out as 0x5. "die" plans no code at all; the panic is reported as 0xffff3024 from the
    // TEE, origin 0x3.
    const struct {
        const char* word;
        std::string plan;
        std::string err;
    } cases[] = {
        {"provision",
         invoke_rule(SEALING_UUID, SEALING_TA_CMD_PROVISION,
                     fail(TEEC_ERROR_OUT_OF_MEMORY, TEEC_ORIGIN_TRUSTED_APP)),
         "ERROR: System ran out of resources. (error code 0xffff000c, origin 0x4)\n"},
        {"rotate", invoke_rule(SEALING_UUID, SEALING_TA_CMD_ROTATE, fail(0xFFFF3025u, 9u)),
         "ERROR: Unknown error. (error code 0xffff3025, origin 0x5)\n"},
        {"zeroize", invoke_rule(SEALING_UUID, SEALING_TA_CMD_ZEROIZE, "die"),
         "ERROR: Trusted Application has panicked during the operation. (error code 0xffff3024, origin "
         "0x3)\n"},
        {"info",
         invoke_rule(SEALING_UUID, SEALING_TA_CMD_INFO, fail(TEEC_ERROR_COMMUNICATION, TEEC_ORIGIN_COMMS)),
         "ERROR: Communication with a remote party failed. (error code 0xffff000e, origin 0x2)\n"},
        {"info", "init " + fail(TEEC_ERROR_GENERIC),
         "ERROR: Non-specific cause. (error code 0xffff0000, origin 0x0)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        // No key is provisioned in these worlds. The planned result still decides: a plain rotate
        // without a key would give 0xffff0007, not the code expected here.
        SecureWorld world({.plan = c.plan});
        RunResult r = keystow(world, {c.word});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(released_in_order(world.trace()));
    }
}

TEST(KeystowKeys, InfoLineComesFromTheReply)
{
    SecureWorld world(
        {.plan = invoke_rule(SEALING_UUID, SEALING_TA_CMD_INFO,
                             "reply mem0=FFFF80010A0B00FF102030400000000000000100FFFFFFFFFFFFFFFF00000000")});
    RunResult r = keystow(world, {"info"});
    // The numbers are read most significant byte first: 0000000000000100 becomes 256, and eight FF
    // bytes become 18446744073709551615, so the value must stay unsigned over all 64 bits. Flags
    // 0x8001 still count as provisioned, so the extra high bit must not disturb the test of the
    // low one.
    EXPECT_EQ(r.out, "info: ver=1.0 flags=0x8001 dev_tag=0a0b00ff10203040 seal_floor=256 "
                     "accepted=18446744073709551615 provisioned=true\n");
    EXPECT_EQ(r.exit_code, 0);
}

// A device the release before the hosted C TAs set up (tests/fixtures/legacy_device): the daemon
// carries its state over at start; key, watermark, counters and device tag stay, and its blobs
// unseal. `accepted` moves up to the end of the counter block reserved before (257..512), as
// after any restart.
TEST(KeystowKeys, StopIsReportedAfterRelease)
{
    // The info line is the first write, made with the session open.
    SecureWorld world;
    // Every write to the full device fails. The call trace goes to stderr, the same stream as the
    // failure message, which is what makes their order visible.
    RunResult r = run_tracing_to_stderr(KEYSTOW_BIN, world, {"info"},
                                        {.stdout_mode = testsupport::StdoutMode::DevFull});
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_TRUE(written_after_release(r.err, "failed printing to stdout"));
}

TEST(KeystowKeys, ADeviceOfTheEarlierReleaseKeepsItsKeyAndBlobs)
{
    namespace fs = std::filesystem;
    // The fixture is only read. The daemon changes and removes state while carrying it over, so it
    // works on a copy in the temporary directory.
    const fs::path fixture = LEGACY_DEVICE_DIR;
    testsupport::TempDir dir;
    const std::string state = dir.file("state");
    fs::copy(fixture / "state", state, fs::copy_options::recursive);
    // git keeps no modes: the daemon wants its storage private.
    ::chmod(state.c_str(), 0700);
    ::chmod((state + "/sealing").c_str(), 0700);
    ::chmod((state + "/hardware_unique_key").c_str(), 0600);
    ::chmod((state + "/sealing/state").c_str(), 0600);
    for (const char* blob : {"before.txt.blob", "empty.txt.blob", "voided.txt.blob"})
        fs::copy_file(fixture / blob, dir.file(blob));

    // The modes above must be set before this line, because constructing the world starts it on
    // that directory.
    SecureWorld world({.state_dir = state});
    EXPECT_EQ(keystow(world, {"info"}).out,
              "info: ver=1.0 flags=0x0001 dev_tag=5e13f71431455d89 seal_floor=258 accepted=512 "
              "provisioned=true\n");
    RunResult before = keystow(world, {"unseal", dir.file("before.txt.blob")});
    EXPECT_EQ(before.out, testsupport::read_file(fixture / "before.txt"));
    EXPECT_EQ(before.exit_code, 0);
    RunResult empty = keystow(world, {"unseal", dir.file("empty.txt.blob")});
    EXPECT_EQ(empty.out, "");
    // Empty output alone would also fit a failure, so the exit status is what shows that the empty
    // plaintext was unsealed.
    EXPECT_EQ(empty.exit_code, 0);
    RunResult voided = keystow(world, {"unseal", dir.file("voided.txt.blob")});
    // The key works for the other two blobs, so this refusal concerns the one blob; origin 0x4
    // shows that it comes from the TA.
    EXPECT_EQ(voided.err,
              "ERROR: The requested data item is not found. (error code 0xffff0008, origin 0x4)\n");
    EXPECT_EQ(voided.exit_code, 1);
    EXPECT_FALSE(fs::exists(state + "/sealing")) << "the old state file is gone once carried over";

    // This start finds no old state directory, so the unseal that follows proves that the key was
    // stored in the new form and not just held in memory.
    world.restart(); // nothing more to carry over
    EXPECT_EQ(keystow(world, {"unseal", dir.file("before.txt.blob")}).out,
              testsupport::read_file(fixture / "before.txt"));
}

} // namespace

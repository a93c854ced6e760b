/*
 * Runs the keystow program against a simulated secure world and checks its exit status, its exact
 * output and the library calls it leaves in the trace. A SecureWorld holds device state across
 * runs, so one test can see a device before and after provisioning, while its plan makes chosen
 * calls fail or answer falsely. The expected lines are kept once as constants and compared by a
 * shared helper, in the order the program prints them. The runs that end in failure or lost
 * output, like the full passes on a new and a provisioned device, must also release in order what
 * they acquired.
 */
#include "blackbox.h"

#include <regex>

using namespace blackbox;

namespace {

const std::string STAGE1 = "[1/3] 首次会话：provision + seal";
const std::string STAGE2 = "[2/3] 重开会话（等价于 TA 重新加载 / 进程重启）后解封";
const std::string STAGE3 = "[3/3] TA 内部自检（seal/unseal/篡改/回滚，全在安全世界）";
const std::string PROVISIONED_NOW = "  provision: TA 内生成 root key（普通世界从未见到它）";
const std::string ALREADY_PROVISIONED = "  provision: 已存在，跳过（幂等）";
const std::string UNSEAL_LINE = "  unseal: 43 B，内容一致（密钥只可能来自 secure storage）";
const std::string TAMPER_LINE =
    "  tamper: 已被拒绝（A security fault was detected. (error code 0xffff000f, origin 0x4)）";
// The leftmost digit is bit 4, which belongs to the last label: a bitmap of 0x0F prints as 0b01111
// and shows rollback_rej=0.
const std::string ALL_BITS = "  bitmap = 0b11111  [seal=1 unseal=1 match=1 tamper_rej=1 rollback_rej=1]";

// Checks a whole successful run. The two arguments are the parts that depend on the device's state
// before the run: the provision line, and the flags as four hex digits, which are pasted into the
// pattern for the info line.
void expect_full_pass(const RunResult& r, const std::string& provision_line, const std::string& flags)
{
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    auto lines = lines_of(r.out);
    // A fatal check, so that the fixed indexes below stay in range. It leaves only this helper;
    // the calling test goes on with its own checks.
    ASSERT_EQ(lines.size(), 10u) << r.out;
    EXPECT_EQ(lines[0], STAGE1);
    // regex_match must cover the whole line, so extra text fails. Tag, floor and counters vary
    // from run to run and are checked only for their form; provisioned may be either value here,
    // and the first run's caller pins it down.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("info: ver=1\\.0 flags=0x" + flags +
                                                      " dev_tag=[0-9a-f]{16} seal_floor=\\d+ accepted=\\d+ "
                                                      "provisioned=(true|false)")))
        << lines[1];
    EXPECT_EQ(lines[2], provision_line);
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("  seal: 43 B 明文 -> 95 B blob, counter=\\d+")))
        << lines[3];
    EXPECT_EQ(lines[4], STAGE2);
    EXPECT_EQ(lines[5], UNSEAL_LINE);
    EXPECT_EQ(lines[6], TAMPER_LINE);
    EXPECT_EQ(lines[7], STAGE3);
    EXPECT_EQ(lines[8], ALL_BITS);
    EXPECT_EQ(lines[9], "KEYSTOW_ALL_OK");
}

TEST(KeystowSelftest, FreshDeviceThenProvisionedDevice)
{
    SecureWorld world;
    RunResult first = keystow(world, {});
    expect_full_pass(first, PROVISIONED_NOW, "0000");
    // The info line is printed before the provision step, so on a new device it still says false
    // although the same run provisions it.
    EXPECT_NE(first.out.find("provisioned=false\n"), std::string::npos);
    // The space ends the number, so that a command such as 0x10 would not contain this text.
    EXPECT_EQ(count_calls(world.trace(), "TEEC_InvokeCommand", "cmd=0x1 "), 1u);
    EXPECT_EQ(count_calls(world.trace(), "TEEC_InitializeContext"), 1u)
        << "one context for all three sessions";
    EXPECT_EQ(count_calls(world.trace(), "TEEC_OpenSession"), 3u);
    EXPECT_TRUE(released_in_order(world.trace()));

    // The device keeps its state and only the trace is emptied, so the counts below belong to the
    // second run alone.
    world.clear_trace();
    // Words after the command change nothing, and the first run's empty argument list runs the
    // same self-test.
    RunResult second = keystow(world, {"selftest", "extra", "words"});
    expect_full_pass(second, ALREADY_PROVISIONED, "0001");
    EXPECT_EQ(count_calls(world.trace(), "TEEC_InvokeCommand", "cmd=0x1 "), 0u)
        << "no provision command is sent";
    EXPECT_TRUE(released_in_order(world.trace()));
}

TEST(KeystowSelftest, BitmapsThatPassWithHigherBits)
{
    // The eight reply bytes are read most significant first, giving 0x3F. Its low five bits are
    // all set, which is enough to pass; the sixth is printed but does not turn the result into a
    // failure.
    SecureWorld world(
        {.plan = invoke_rule(SEALING_UUID, SEALING_TA_CMD_SELFTEST, "reply mem0=000000000000003F")});
    RunResult r = keystow(world, {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[8], "  bitmap = 0b111111  [seal=1 unseal=1 match=1 tamper_rej=1 rollback_rej=1]");
}

// Each failure ends the run: the lines before it stay, the error line follows, exit status 1.
TEST(KeystowSelftest, FailureRows)
{
    // Rows follow the order of the run. For sessions, nth picks which of the three opens fails;
    // for unseal, nth=1 is the genuine blob and nth=2 the tampered one. The patch at offset 42
    // changes the last of the 43 plaintext bytes, so a comparison that stopped short would miss
    // it.
    const struct {
        const char* name;
        std::string plan;
        // Counts the stage headings too: a failure of session 2 leaves five lines, the four of
        // stage 1 and the heading of stage 2.
        size_t lines_before; // standard-output lines written before the failure
        std::string err;
    } cases[] = {
        {"context creation", "init " + fail(TEEC_ERROR_ITEM_NOT_FOUND), 0,
         "The requested data item is not found. (error code 0xffff0008, origin 0x0)"},
        {"session 1", open_rule(SEALING_UUID, "nth=1 " + fail(TEEC_ERROR_ITEM_NOT_FOUND, TEEC_ORIGIN_TEE)), 1,
         "The requested data item is not found. (error code 0xffff0008, origin 0x3)"},
        {"info",
         invoke_rule(SEALING_UUID, SEALING_TA_CMD_INFO, fail(TEEC_ERROR_BAD_PARAMETERS, TEEC_ORIGIN_API)), 1,
         "Input parameters were invalid. (error code 0xffff0006, origin 0x1)"},
        {"provision",
         invoke_rule(SEALING_UUID, SEALING_TA_CMD_PROVISION,
                     fail(TEEC_ERROR_OUT_OF_MEMORY, TEEC_ORIGIN_TRUSTED_APP)),
         2, "System ran out of resources. (error code 0xffff000c, origin 0x4)"},
        {"seal",
         invoke_rule(SEALING_UUID, SEALING_TA_CMD_SEAL, fail(TEEC_ERROR_BAD_STATE, TEEC_ORIGIN_TRUSTED_APP)),
         3, "Operation is not valid in the current state. (error code 0xffff0007, origin 0x4)"},
        {"bad header", invoke_rule(SEALING_UUID, SEALING_TA_CMD_SEAL, "patch mem1@0=00"), 3, "bad magic"},
        {"session 2", open_rule(SEALING_UUID, "nth=2 " + fail(TEEC_ERROR_BUSY, TEEC_ORIGIN_TEE)), 5,
         "The system is busy working on something else. (error code 0xffff000d, origin 0x3)"},
        {"unseal",
         invoke_rule(SEALING_UUID, SEALING_TA_CMD_UNSEAL,
                     "nth=1 " + fail(TEEC_ERROR_SECURITY, TEEC_ORIGIN_TRUSTED_APP)),
         5, "A security fault was detected. (error code 0xffff000f, origin 0x4)"},
        {"different plaintext", invoke_rule(SEALING_UUID, SEALING_TA_CMD_UNSEAL, "nth=1 patch mem1@42=21"), 5,
         "unseal 回来的明文与原文不一致"},
        {"tampered blob accepted", invoke_rule(SEALING_UUID, SEALING_TA_CMD_UNSEAL, "nth=2 reply"), 6,
         "篡改过的 blob 竟然解开了"},
        {"session 3", open_rule(SEALING_UUID, "nth=3 hangup"), 8,
         "Communication with a remote party failed. (error code 0xffff000e, origin 0x2)"},
        {"TA self-test command", invoke_rule(SEALING_UUID, SEALING_TA_CMD_SELFTEST, "die"), 8,
         "Trusted Application has panicked during the operation. (error code 0xffff3024, origin 0x3)"},
        {"bitmap 0x0F", invoke_rule(SEALING_UUID, SEALING_TA_CMD_SELFTEST, "reply mem0=000000000000000F"), 9,
         "TA 自检未全通过: 0b01111"},
        {"bitmap 0", invoke_rule(SEALING_UUID, SEALING_TA_CMD_SELFTEST, "reply mem0=0000000000000000"), 9,
         "TA 自检未全通过: 0b00000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each row, so provisioning is always attempted and nth counts from the
        // start.
        SecureWorld world({.plan = c.plan});
        RunResult r = keystow(world, {});
        EXPECT_EQ(r.err, "ERROR: " + c.err + "\n");
        EXPECT_EQ(r.exit_code, 1);
        auto lines = lines_of(r.out);
        EXPECT_EQ(lines.size(), c.lines_before) << r.out;
        if (!lines.empty()) {
            EXPECT_EQ(lines[0], STAGE1);
        }
        // The bitmap is printed before it is judged, so these rows have one line more than a
        // failed command. Both bitmaps, 0x0F and 0, have bit 4 clear.
        if (c.lines_before == 9) {
            EXPECT_EQ(lines[8].substr(0, 11), "  bitmap = ");
            EXPECT_NE(lines[8].find("rollback_rej=0]"), std::string::npos);
        }
        EXPECT_TRUE(released_in_order(world.trace()));
    }
}

TEST(KeystowSelftest, StdoutOnDevFullStopsAndReleases)
{
    SecureWorld world;
    // Writes to /dev/full fail with ENOSPC, which is error 28 on Linux.
    RunResult r = keystow(world, {}, {.stdout_mode = testsupport::StdoutMode::DevFull});
    // Differs from the 1 of a failed step, so lost output can be told from a failed self-test.
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_NE(r.err.find("failed printing to stdout: No space left on device (os error 28)"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(released_in_order(world.trace()));
}

} // namespace

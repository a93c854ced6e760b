/*
 * Runs the bumpcheck program as a separate process and checks its output, its exit code and the
 * TEE calls it made. Most tests start a SecureWorld, some with a fault plan that alters or fails
 * one call, and then read its trace. The tests expect three exit codes: 0 when the answer is 42, 1
 * for a TEE error, and 101 for a failed check or a failed write to standard output.
 */
#include "blackbox.h"

using namespace blackbox;

namespace {

// Each row gives one fault plan and the run it must lead to. Whatever the outcome, the trace must
// show that everything opened was released.
TEST(Bumpcheck, FaultPlanCases)
{
    // Cut off before the origin, so that the rows below can each add their own.
    static const std::string not_found = "The requested data item is not found. (error code 0xffff0008, ";
    // The rows with origin 0 and 9 both expect 0x5, the value shown for an origin outside 1 to 4.
    // Context creation expects 0x0, since that call reports no origin. The unknown code 0xffff3025
    // must be shown as it came, with the text for unknown errors.
    const struct {
        const char* name;
        std::string plan;
        std::string out;
        std::string err; // exact; for exit 101, a fragment
        int exit_code;
    } cases[] = {
        {"answers 42", "", "INC_VALUE: 41 -> 42\nALL OK\n", "", 0},
        {"b changed", invoke_rule(COUNTER_UUID, COUNTER_TA_CMD_INC_VALUE, "patch b0=7"),
         "INC_VALUE: 41 -> 42\nALL OK\n", "", 0},
        {"answers 41", invoke_rule(COUNTER_UUID, COUNTER_TA_CMD_INC_VALUE, "reply a0=41"),
         "INC_VALUE: 41 -> 41\n", "TA 返回错误", 101},
        {"answers 2^32-1", invoke_rule(COUNTER_UUID, COUNTER_TA_CMD_INC_VALUE, "reply a0=4294967295"),
         "INC_VALUE: 41 -> 4294967295\n", "TA 返回错误", 101},
        {"invoke not supported",
         invoke_rule(COUNTER_UUID, COUNTER_TA_CMD_INC_VALUE,
                     fail(TEEC_ERROR_NOT_SUPPORTED, TEEC_ORIGIN_TRUSTED_APP)),
         "",
         "Error: The requested operation is valid but is not supported in this implementation. "
         "(error code 0xffff000a, origin 0x4)\n",
         1},
        {"open unknown code", open_rule(COUNTER_UUID, fail(0xFFFF3025u, TEEC_ORIGIN_TEE)), "",
         "Error: Unknown error. (error code 0xffff3025, origin 0x3)\n", 1},
        {"open not found", open_rule(COUNTER_UUID, fail(TEEC_ERROR_ITEM_NOT_FOUND, TEEC_ORIGIN_TEE)), "",
         "Error: " + not_found + "origin 0x3)\n", 1},
        {"open origin 0", open_rule(COUNTER_UUID, fail(TEEC_ERROR_ITEM_NOT_FOUND, 0u)), "",
         "Error: " + not_found + "origin 0x5)\n", 1},
        {"open origin 9", open_rule(COUNTER_UUID, fail(TEEC_ERROR_ITEM_NOT_FOUND, 9u)), "",
         "Error: " + not_found + "origin 0x5)\n", 1},
        {"context creation", "init " + fail(TEEC_ERROR_OUT_OF_MEMORY), "",
         "Error: System ran out of resources. (error code 0xffff000c, origin 0x0)\n", 1},
        {"TA dies", invoke_rule(COUNTER_UUID, COUNTER_TA_CMD_INC_VALUE, "die"), "",
         "Error: Trusted Application has panicked during the operation. (error code 0xffff3024, origin "
         "0x3)\n",
         1},
        {"channel breaks", invoke_rule(COUNTER_UUID, COUNTER_TA_CMD_INC_VALUE, "hangup"), "",
         "Error: Communication with a remote party failed. (error code 0xffff000e, origin 0x2)\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh world for each row, so that neither a fault plan nor a trace carries over to the
        // next.
        SecureWorld world({.plan = c.plan});
        RunResult r = bumpcheck(world);
        EXPECT_EQ(r.out, c.out);
        // A failed check writes more than the row's fragment, so the parts are looked for one by
        // one: the fragment, the value returned and the value wanted.
        if (c.exit_code == 101) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            // Takes the last word of the output without its newline. "INC_VALUE: 41 -> 41\n" is 20
            // characters with its last space at 16, so this reads 20 - 16 - 2 = 2 characters from
            // 17 on: "41".
            const std::string returned =
                r.out.substr(r.out.rfind(' ') + 1, r.out.size() - r.out.rfind(' ') - 2);
            EXPECT_NE(r.err.find("left: " + returned + "\n"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("right: 42"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_TRUE(released_in_order(world.trace()));
    }
}

// Compares the whole list of calls, so a repeated, missing or additional call fails it as well as
// a wrong order.
TEST(Bumpcheck, FailedCheckClosesTheSessionBeforeFinalising)
{
    SecureWorld world({.plan = invoke_rule(COUNTER_UUID, COUNTER_TA_CMD_INC_VALUE, "reply a0=41")});
    RunResult r = bumpcheck(world);
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_EQ(world.trace_calls(),
              (std::vector<std::string>{"TEEC_InitializeContext", "TEEC_OpenSession", "TEEC_InvokeCommand",
                                        "TEEC_CloseSession", "TEEC_FinalizeContext"}));
}

// The failed check is reported with the session still open; any other stop once everything
// has been released.
TEST(Bumpcheck, StopsAreReportedInTheirPlace)
{
    // Both rows stop with exit code 101, so only the place of the diagnostic among the traced
    // calls tells them apart.
    const struct {
        const char* name;
        std::string plan;
        testsupport::StdoutMode stdout_mode;
        std::string diagnostic;
        bool before_release;
    } cases[] = {
        {"answers 41", invoke_rule(COUNTER_UUID, COUNTER_TA_CMD_INC_VALUE, "reply a0=41"),
         testsupport::StdoutMode::Capture, "TA 返回错误", true},
        {"stdout on /dev/full", "", testsupport::StdoutMode::DevFull, "failed printing to stdout", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SecureWorld world({.plan = c.plan});
        // The trace has to go to standard error here: a separate trace would not show where the
        // diagnostic fell between the calls.
        RunResult r = run_tracing_to_stderr(BUMPCHECK_BIN, world, {}, {.stdout_mode = c.stdout_mode});
        EXPECT_EQ(r.exit_code, 101);
        EXPECT_TRUE(c.before_release ? written_before_release(r.err, c.diagnostic)
                                     : written_after_release(r.err, c.diagnostic));
        // First and last occurrence are the same when the text appears once. A text that is
        // missing altogether has already failed the check above.
        EXPECT_EQ(r.err.find(c.diagnostic), r.err.rfind(c.diagnostic)) << "reported twice";
    }
}

// Run without a SecureWorld, so creating the context is what fails: the error has origin 0x0 and
// nothing was opened that would need a release.
TEST(Bumpcheck, NoSecureWorld)
{
    RunResult r = testsupport::run(BUMPCHECK_BIN, {.env = testsupport::no_secure_world_env()});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: The requested data item is not found. (error code 0xffff0008, origin 0x0)\n");
    EXPECT_EQ(r.exit_code, 1);
}

TEST(Bumpcheck, ArgumentsAreIgnored)
{
    SecureWorld world;
    // The last argument is a byte that is not valid UTF-8, so even decoding the arguments must not
    // stop the program.
    RunResult r = bumpcheck(world, {"--help", "extra", "\xff"});
    EXPECT_EQ(r.out, "INC_VALUE: 41 -> 42\nALL OK\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
}

// The three runs share one world without a fault plan, so any difference between them comes from
// the streams alone.
TEST(Bumpcheck, StandardStreams)
{
    SecureWorld world;
    {
        SCOPED_TRACE("stdout closed at start: reopened on /dev/null");
        // Standard input is closed as well, which leaves the two lowest descriptors free when the
        // program starts.
        RunResult r =
            bumpcheck(world, {}, {.stdout_mode = testsupport::StdoutMode::Closed, .close_stdin = true});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
    }
    {
        SCOPED_TRACE("stdout on /dev/full");
        // Drops the calls of the run before, so that the release check below judges this run only.
        world.clear_trace();
        // Every write to /dev/full fails with ENOSPC, which is error 28 on Linux.
        RunResult r = bumpcheck(world, {}, {.stdout_mode = testsupport::StdoutMode::DevFull});
        EXPECT_NE(r.err.find("failed printing to stdout: No space left on device (os error 28)"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.exit_code, 101);
        EXPECT_TRUE(released_in_order(world.trace()));
    }
    {
        SCOPED_TRACE("stdout on a closed pipe: an error, not SIGPIPE");
        RunResult r = bumpcheck(world, {}, {.stdout_mode = testsupport::StdoutMode::ClosedPipe});
        // The default action of SIGPIPE would end the process by a signal; 0 shows that it came to
        // its own exit and could report the failed write.
        EXPECT_EQ(r.signal, 0);
        EXPECT_NE(r.err.find("failed printing to stdout: Broken pipe (os error 32)"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.exit_code, 101);
    }
}

} // namespace

// The test harness that every black-box test relies on: how it runs a child and what it
// reports.
#include "emulator_fixtures.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace {

using testsupport::run;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::StdoutMode;

// Drives the harness through real child processes and checks what it hands back. A table pairs
// each program and its options with a check, and one loop passes every row to run() and gives the
// RunResult to that row's check. The timeout test needs the harness itself to report a failure, so
// it catches that failure and then inspects a result kept at namespace scope. The last test starts
// a SecureWorld in a directory it owns, talks to it as a client, stops it, and looks at what
// remains on disk.
RunOptions shell(const std::string& script)
{
    RunOptions options;
    options.args = {"-c", script};
    options.timeout_seconds = 20;
    return options;
}

TEST(Harness, RunsChildrenAsAsked)
{
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        std::string program;
        RunOptions options;
        std::function<void(const RunResult&)> check;
    };
    std::vector<Case> cases;
    // A megabyte is far more than a pipe holds by default on Linux. A harness that drained stdout
    // to its end before touching stderr would hang here, because the shell blocks on stderr before
    // it writes any stdout.
    cases.push_back({"both streams at once, stderr first", "/bin/sh",
                     shell("head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero; exit 3"),
                     [](const RunResult& r) {
                         EXPECT_EQ(r.err.size(), 1000000u);
                         EXPECT_EQ(r.out.size(), 1000000u);
                         EXPECT_EQ(r.exit_code, 3);
                         EXPECT_EQ(r.signal, 0);
                     }});
    RunOptions env_only;
    env_only.env = {{"KEYSTOW_X", "1"}};
    cases.push_back({"a minimal environment", "/usr/bin/env", env_only, [](const RunResult& r) {
                         // A sanitizer build's settings are passed on too; nothing else is.
                         std::string out;
                         std::istringstream lines(r.out);
                         for (std::string line; std::getline(lines, line);)
                             if (line.find("SAN_OPTIONS=") == std::string::npos)
                                 out += line + "\n";
                         EXPECT_TRUE(out.starts_with("PATH=")) << r.out;
                         EXPECT_TRUE(out.ends_with("\nKEYSTOW_X=1\n")) << r.out;
                         // Each kept line ends in one newline, so a count of 2 leaves room for
                         // PATH and KEYSTOW_X and nothing inherited from the test's own
                         // environment.
                         EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
                     }});
    RunOptions raw = shell("printf '%s' \"$1\" | od -An -tx1");
    // With -c, the shell takes the first word after the script as $0, so a filler is needed for
    // the two bytes to land in $1.
    raw.args.push_back("zero");
    raw.args.push_back("\xff\x80");
    cases.push_back(
        {"raw argument bytes", "/bin/sh", raw, [](const RunResult& r) { EXPECT_EQ(r.out, " ff 80\n"); }});
    RunOptions named;
    named.args = {"/proc/self/cmdline"};
    named.argv0 = "given-name";
    cases.push_back({"argv0", "/bin/cat", named, [](const RunResult& r) {
                         // The explicit length keeps the embedded NULs, where a plain literal
                         // would end at the first: 10 + 1 for the name, 18 + 1 for the path, 30 in
                         // all.
                         EXPECT_EQ(r.out, std::string("given-name\0/proc/self/cmdline\0", 30));
                     }});
    cases.push_back({"death by signal", "/bin/sh", shell("kill -TERM $$"), [](const RunResult& r) {
                         EXPECT_EQ(r.signal, SIGTERM);
                         EXPECT_EQ(r.exit_code, -1);
                     }});
    // The shell outlives its failed echo and reports the status on stderr, the stream still open.
    // The check searches for the text because the shell may print its own message there too.
    RunOptions full = shell("echo hi; echo \"status $?\" >&2");
    full.stdout_mode = StdoutMode::DevFull;
    cases.push_back({"stdout on /dev/full", "/bin/sh", full, [](const RunResult& r) {
                         EXPECT_NE(r.err.find("status 1"), std::string::npos) << r.err;
                     }});
    RunOptions closed = full;
    closed.stdout_mode = StdoutMode::Closed;
    cases.push_back({"stdout closed", "/bin/sh", closed, [](const RunResult& r) {
                         EXPECT_NE(r.err.find("status 1"), std::string::npos) << r.err;
                     }});
    RunOptions broken = shell("echo hi");
    // If the child inherited an ignored SIGPIPE, echo would merely fail and the shell would exit
    // normally, leaving no signal to report.
    broken.stdout_mode = StdoutMode::ClosedPipe;
    cases.push_back({"stdout a pipe nobody reads (signals as a shell starts them)", "/bin/sh", broken,
                     [](const RunResult& r) { EXPECT_EQ(r.signal, SIGPIPE); }});
    RunOptions no_stdin = shell("cat; echo \"status $?\" >&2");
    no_stdin.close_stdin = true;
    cases.push_back({"stdin closed", "/bin/sh", no_stdin, [](const RunResult& r) {
                         EXPECT_NE(r.err.find("status 1"), std::string::npos) << r.err;
                     }});
    cases.push_back({"stdin empty by default", "/bin/sh", shell("cat; echo \"status $?\" >&2"),
                     [](const RunResult& r) { EXPECT_EQ(r.err, "status 0\n"); }});
    // Redirecting to the closed descriptor 2 fails before echo runs, so the expected 2 is the
    // shell's status for a bad redirection and not the 1 of a failed write.
    RunOptions no_stderr = shell("echo gone >&2; echo \"status $?\"");
    no_stderr.close_stderr = true;
    cases.push_back(
        {"stderr closed", "/bin/sh", no_stderr, [](const RunResult& r) { EXPECT_EQ(r.out, "status 2\n"); }});
    RunOptions in_dir;
    in_dir.cwd = dir.path();
    cases.push_back({"working directory", "/bin/pwd", in_dir,
                     [&dir](const RunResult& r) { EXPECT_EQ(r.out, dir.path() + "\n"); }});
    RunOptions limited = shell("ulimit -v");
    // The limit is set in bytes but ulimit -v prints KiB: 512 * 1024 = 524288.
    limited.address_space_limit = 512ul << 20;
    cases.push_back({"address space limit", "/bin/sh", limited,
                     [](const RunResult& r) { EXPECT_EQ(r.out, "524288\n"); }});
    cases.push_back({"a program that does not exist", dir.file("missing"), {}, [](const RunResult& r) {
                         EXPECT_EQ(r.exit_code, 127);
                         EXPECT_NE(r.err.find("exec"), std::string::npos);
                     }});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(run(c.program, c.options));
    }
}

RunResult timed_out_result;

void run_sleeper_for_a_second()
{
    // The shell's own child (sleep) holds the pipes too: the whole group goes.
    RunOptions options;
    // The trailing true keeps the shell from replacing itself with sleep, so there really is a
    // grandchild to kill.
    options.args = {"-c", "sleep 30; true"};
    options.timeout_seconds = 1;
    timed_out_result = run("/bin/sh", options);
}

TEST(Harness, KillsAChildThatRunsTooLongAndFailsTheTest)
{
    // Passes only if exactly one non-fatal failure containing this text is raised, so the caught
    // timeout does not fail this test.
    EXPECT_NONFATAL_FAILURE(run_sleeper_for_a_second(), "was killed");
    EXPECT_TRUE(timed_out_result.timed_out);
    EXPECT_EQ(timed_out_result.signal, SIGKILL);
}

TEST(Harness, SecureWorldTracesAndKeepsAGivenStateDirectory)
{
    testsupport::TempDir state;
    {
        testsupport::SecureWorld world(testsupport::SecureWorld::Options{"", state.file("tee")});
        EXPECT_EQ(world.state_dir(), state.file("tee"));
        emutest::ScopedEnv env(world.env());
        {
            // The inner braces finalize the context before the trace is read; otherwise its second
            // line would not be there yet.
            emutest::ClientContext context;
        }
        EXPECT_EQ(world.trace(), (std::vector<std::string>{"TEEC_InitializeContext result=0x00000000",
                                                           "TEEC_FinalizeContext"}));
        world.clear_trace();
        EXPECT_TRUE(world.trace().empty());
        world.stop();
        // The environment still names the stopped world's socket, so the client now finds nobody
        // to answer.
        EXPECT_EQ(emutest::ClientContext().result, TEEC_ERROR_ITEM_NOT_FOUND);
    }
    // Read after the inner block has destroyed the world, while state, declared outside it, still
    // keeps the directory.
    EXPECT_EQ(testsupport::read_file(state.file("tee/hardware_unique_key")).size(), 32u)
        << "a state directory the test gave is left in place";
}

} // namespace

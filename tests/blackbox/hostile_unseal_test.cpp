// keystow-hostile-unseal against a private emulated secure world: the client the OP-TEE stage
// runs on a device, here through the emulator's libteec, and a secure world that misbehaves
// on purpose, so that each of its cases is seen to fail where the TA would.
#include "blackbox.h"

#include <fmt/format.h>

using namespace blackbox;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

const std::string FLIPPED_TAG = "hostile-unseal: flipped tag: ";
const std::string ROUND_TRIP = "hostile-unseal: shared memory round trip: ";
const std::string INPUT_CHANGED = "hostile-unseal: input changed during the call: ";
const std::string HELD = FLIPPED_TAG + "refused, no plaintext seen\n" + ROUND_TRIP + "exact\n" +
                         INPUT_CHANGED + "refused or exact, never other bytes\n";

class HostileUnseal : public testing::Test {
protected:
    // Seals 1 MiB in `world` and runs the hostile client on it.
    RunResult attack(const SecureWorld& world)
    {
        RunResult r = keystow(world, {"provision"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string content(1 << 20, '\0');
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>('a' + i % 23);
        write_file(dir_.file("f"), content);
        r = keystow(world, {"seal", dir_.file("f")});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        RunOptions options;
        options.args = {dir_.file("f"), dir_.file("f.blob")};
        options.env = world.env();
        return testsupport::run(HOSTILE_UNSEAL_BIN, options);
    }
    TempDir dir_;
};

TEST_F(HostileUnseal, EveryCaseHolds)
{
    SecureWorld world;
    RunResult r = attack(world);
    EXPECT_EQ(r.out, HELD);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
}

// Unseal calls in order: 1 the flipped tag, 2 the round trip, 3 the first round of changes
// (whose TA result depends on when the flip lands, so the rule sets it).
TEST_F(HostileUnseal, SaysWhichCaseFailed)
{
    static const struct {
        const char* rule;
        const std::string& failed;
    } cases[] = {
        {"nth=1 reply", FLIPPED_TAG},
        {"nth=2 patch mem1@0=00", ROUND_TRIP},
        {"nth=3 patch result=0 mem1@0=00", INPUT_CHANGED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        SecureWorld world({.plan = invoke_rule(SEALING_UUID, SEALING_TA_CMD_UNSEAL, c.rule)});
        RunResult r = attack(world);
        EXPECT_EQ(r.exit_code, 1);
        for (const std::string& line : lines_of(r.out)) {
            bool this_case = line.starts_with(c.failed);
            EXPECT_EQ(line.find(": FAILED: ") != std::string::npos, this_case) << line;
        }
        EXPECT_EQ(lines_of(r.out).size(), 3u) << r.out;
    }
}

TEST_F(HostileUnseal, UsageErrors)
{
    SecureWorld world;
    write_file(dir_.file("f"), "plain");
    write_file(dir_.file("short.blob"), "too short");
    static const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, "keystow-hostile-unseal: usage: keystow-hostile-unseal <file> <file.blob>\n"},
        {{"f", "missing.blob"}, "keystow-hostile-unseal: cannot read missing.blob\n"},
        {{"f", "short.blob"},
         "keystow-hostile-unseal: the blob must be sealed from the file, and the file not empty\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        RunOptions options;
        options.args = c.args;
        options.cwd = dir_.path();
        options.env = world.env();
        RunResult r = testsupport::run(HOSTILE_UNSEAL_BIN, options);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_code, 2);
    }
}

} // namespace

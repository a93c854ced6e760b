/*
 * Runs the keystow binary with command lines that are settled at or around dispatch, and compares
 * its output streams and exit status with the expected ones. Where the command must stop before
 * reaching the TEE, an empty world trace proves it. The last tests go further: one runs with no
 * secure world, one lets `info` succeed, and one plans a failed session open. Errors the client
 * reports exit with 1, invalid UTF-8 with 101.
 */
#include "blackbox.h"

using namespace blackbox;

namespace {

TEST(KeystowDispatch, UnknownWordsGetUsageThenErrorWithoutTouchingTheTee)
{
    SecureWorld world;
    for (std::string word : {"INFO", "Seal", "", "self", "selftest2", "--help"}) {
        SCOPED_TRACE(word);
        RunResult r = keystow(world, {word, "extra"});
        EXPECT_EQ(r.out, "");
        // The word is echoed unchanged after the usage text, so the empty word leaves nothing
        // between the colon's space and the newline.
        EXPECT_EQ(r.err, USAGE + "ERROR: 未知子命令: " + word + "\n");
        EXPECT_EQ(r.exit_code, 1);
    }
    EXPECT_TRUE(world.trace().empty());
}

TEST(KeystowDispatch, SealAndUnsealNeedAPath)
{
    SecureWorld world;
    const std::pair<std::string, std::string> cases[] = {{"seal", "ERROR: seal 需要文件路径\n"},
                                                         {"unseal", "ERROR: unseal 需要 blob 路径\n"}};
    for (const auto& [word, err] : cases) {
        RunResult r = keystow(world, {word});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.exit_code, 1);
    }
    EXPECT_TRUE(world.trace().empty());
}

TEST(KeystowDispatch, InvalidUtf8AnywhereStopsBeforeDispatch)
{
    SecureWorld world;
    testsupport::TempDir dir;
    // Four ways to break UTF-8: C0 AF is a two-byte form of '/', ED A0 80 would be U+D800, 80
    // continues nothing, and F4 90 80 80 would be U+110000, one past the last code point.
    const std::string overlong = "\xC0\xAF", surrogate = "\xED\xA0\x80", lone = "\x80",
                      above = "\xF4\x90\x80\x80";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> argv0;
    } cases[] = {
        {"command word", {"info" + overlong}, {}},
        {"seal path", {"seal", dir.file("a" + surrogate)}, {}},
        {"ignored extra argument", {"info", "x", lone}, {}},
        {"above U+10FFFF", {above}, {}},
        {"program name", {"info"}, std::string(KEYSTOW_BIN) + lone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = keystow(world, c.args, {.argv0 = c.argv0});
        EXPECT_EQ(r.exit_code, 101);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("not valid UTF-8"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(world.trace().empty());
}

TEST(KeystowDispatch, NoSecureWorldFailsAtTheConnection)
{
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("note"), "hello");
    const std::string not_found =
        "ERROR: The requested data item is not found. (error code 0xffff0008, origin 0x0)\n";
    // The empty list, a run without a command word, gets as far as the connection too. `unseal` is
    // handed the five-byte note, yet reports the connection and not a blob that is too short, so
    // the connection comes before the length check.
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{},
                                               {"info"},
                                               {"provision"},
                                               {"rotate"},
                                               {"zeroize"},
                                               {"seal", dir.file("note")},
                                               {"unseal", dir.file("note")}}) {
        RunResult r =
            testsupport::run(KEYSTOW_BIN, {.args = args, .env = testsupport::no_secure_world_env()});
        EXPECT_EQ(r.out, "") << testing::PrintToString(args);
        EXPECT_EQ(r.err, not_found) << testing::PrintToString(args);
        EXPECT_EQ(r.exit_code, 1);
    }
}

TEST(KeystowDispatch, ExtraArgumentsAreIgnored)
{
    SecureWorld world;
    RunResult r = keystow(world, {"info", "anything", "else"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(lines_of(r.out).size(), 1u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; the device tag that follows is left open.
    EXPECT_EQ(r.out.rfind("info: ver=1.0 flags=0x0000 dev_tag=", 0), 0u) << r.out;
}

TEST(KeystowDispatch, SealingTaMissing)
{
    SecureWorld world({.plan = open_rule(SEALING_UUID, fail(TEEC_ERROR_ITEM_NOT_FOUND, TEEC_ORIGIN_TEE))});
    RunResult r = keystow(world, {"rotate"});
    EXPECT_EQ(r.out, "");
    // The code is the one seen without any secure world; origin 0x3 instead of 0x0 is what tells a
    // missing TA from a missing TEE.
    EXPECT_EQ(r.err, "ERROR: The requested data item is not found. (error code 0xffff0008, origin 0x3)\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(released_in_order(world.trace()));
}

} // namespace

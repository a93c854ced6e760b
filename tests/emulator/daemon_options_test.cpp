// keystow-teed's command line: both spellings of a value, and the texts of its errors.
#include "daemon_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using emu::daemon::parse_daemon_options;

TEST(DaemonOptions, ValuesComeInEitherSpellingAndFlagsTakeNone)
{
    // "99999999999" is far above the cap of 2^30, or 1073741824, and is accepted and lowered to it
    // instead of being refused. "2G" is scaled by 2^30 to 2147483648, which needs the 64-bit
    // comparison below.
    auto parsed =
        parse_daemon_options({"--socket=/s=1", "--state-dir", "/st", "--ready-fd=3", "--memory-budget", "2G",
                              "--idle-timeout=99999999999", "--background"});
    // Stops the test here on failure, because reading through an empty result below would be
    // undefined.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->socket_path, "/s=1") << "only the first '=' separates";
    EXPECT_EQ(parsed->state_dir, "/st");
    EXPECT_EQ(parsed->ready_fd, 3);
    EXPECT_EQ(parsed->limits.memory_budget, uint64_t{2} << 30);
    EXPECT_EQ(parsed->limits.idle_timeout.count(), int64_t{1} << 30) << "capped";
    EXPECT_TRUE(parsed->background);
    EXPECT_FALSE(parsed->help);
    EXPECT_FALSE(parsed->max_connections_given);
}

TEST(DaemonOptions, EachMistakeIsNamed)
{
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // A missing value, an empty value and a value given to a flag are separate mistakes with
    // separate texts. The numeric cases quote the rejected text, and "1T" shows that T is not a
    // unit although G is.
    const Case cases[] = {
        {{"--socket"}, "--socket needs a value"},
        {{"--pidfile="}, "--pidfile needs a non-empty value"},
        {{"--help=yes"}, "unknown argument '--help=yes'"},
        {{"--sockett=x"}, "unknown argument '--sockett=x'"},
        {{"--ready-fd", "-1"}, "--ready-fd needs a descriptor number, not '-1'"},
        {{"--max-connections", "5K"}, "--max-connections needs a whole number of at least 1, not '5K'"},
        {{"--memory-budget", "1T"}, "--memory-budget needs a whole number of at least 1048576, not '1T'"},
        {{"--frame-timeout", "0"}, "--frame-timeout needs a whole number of at least 1, not '0'"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_daemon_options(c.args);
        ASSERT_FALSE(parsed) << c.args[0];
        EXPECT_EQ(parsed.error(), c.error);
    }
}

} // namespace

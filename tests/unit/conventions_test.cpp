#include <common/os_error.h>
#include <common/utf8.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

TEST(Utf8, StrictValidation)
{
    static const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"seal", true},
        {"未知子命令", true},
        {"\xF0\x9F\x94\x91", true},         // U+1F511
        {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
        {"\xEF\xBF\xBF", true},             // U+FFFF
        {"\xC0\xAF", false},                // overlong '/'
        {"\xE0\x80\xAF", false},            // overlong, three bytes
        {"\xF0\x80\x80\xAF", false},        // overlong, four bytes
        {"\xED\xA0\x80", false},            // U+D800, a surrogate
        {"\xED\xBF\xBF", false},            // U+DFFF
        {"\xF4\x90\x80\x80", false},        // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\x80", false},                    // lone continuation byte
        {"a\xBF", false},
        {"\xE4\xB8", false},                // truncated
        {"\xFF", false},
        {std::string("a\0b", 3), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(common::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(OsError, DescriptionThenNumber)
{
    EXPECT_EQ(common::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(common::os_error_text(ENOSPC), "No space left on device (os error 28)");
}

} // namespace

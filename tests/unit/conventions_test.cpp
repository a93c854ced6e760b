/*
 * Pins down two conventions the rest of the code leans on: how KEYSTOW_TRY passes a failure up,
 * and which byte strings count as UTF-8. The first is tested through a small chain of steps that
 * counts how many of them ran, the second through a table of byte strings at the edges of the
 * encoding.
 */
#include <base/try.h>
#include <common/outcome.h>
#include <common/utf8.h>
#include <tee/tee_error.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace {

// A move-only value through KEYSTOW_TRY, each step evaluated once, the first failure
// handed on in the caller's own error type.
struct Steps {
    int evaluated = 0;
    std::expected<std::unique_ptr<int>, tee::TeeError> value(bool ok)
    {
        // Counted before the outcome is decided, so a failing step counts as well and a step
        // evaluated twice by the macro would show.
        ++evaluated;
        if (!ok)
            return std::unexpected(tee::TeeError{4, tee::TeeErrorKind::BadState, 0xFFFF0007});
        return std::make_unique<int>(7);
    }
    std::expected<void, tee::TeeError> check(bool ok)
    {
        ++evaluated;
        if (!ok)
            return std::unexpected(tee::TeeError{3, tee::TeeErrorKind::ItemNotFound, 0xFFFF0008});
        return {};
    }
    // The steps fail with a TeeError while this returns an Outcome, so each KEYSTOW_TRY has to
    // convert the error on its way out. It is used both for a value, which must be moved, and for
    // a void step.
    common::Outcome<int> run(bool value_ok, bool check_ok)
    {
        std::unique_ptr<int> got = KEYSTOW_TRY(value(value_ok));
        KEYSTOW_TRY(check(check_ok));
        // Always succeeds, and is there to be skipped: when the check before it fails, the count
        // stays at 2 instead of 3.
        KEYSTOW_TRY(check(true));
        return *got;
    }
};

TEST(Try, HandsOnTheFirstFailureConverted)
{
    static const struct {
        bool value_ok, check_ok;
        int evaluated;
        std::string failure; // empty: success with 7
    } cases[] = {
        {true, true, 3, ""},
        {false, true, 1, "Operation is not valid in the current state. (error code 0xffff0007, origin 0x4)"},
        {true, false, 2, "The requested data item is not found. (error code 0xffff0008, origin 0x3)"},
    };
    for (const auto& c : cases) {
        Steps steps;
        auto result = steps.run(c.value_ok, c.check_ok);
        EXPECT_EQ(steps.evaluated, c.evaluated);
        if (c.failure.empty()) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, 7);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().text(), c.failure);
            EXPECT_FALSE(result.error().is_stop());
        }
    }
}

TEST(Utf8, StrictValidation)
{
    static const struct {
        // A std::string and not a char pointer, so that the last row can hold a zero byte: its
        // length of 3 is given explicitly, as a plain literal would end at the zero.
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"seal", true},
        {"未知子命令", true},
        {"\xF0\x9F\x94\x91", true},  // U+1F511
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"\xEF\xBF\xBF", true},      // U+FFFF
        {"\xC0\xAF", false},         // overlong '/'
        {"\xE0\x80\xAF", false},     // overlong, three bytes
        {"\xF0\x80\x80\xAF", false}, // overlong, four bytes
        {"\xED\xA0\x80", false},     // U+D800, a surrogate
        {"\xED\xBF\xBF", false},     // U+DFFF
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\x80", false}, // lone continuation byte
        {"a\xBF", false},
        {"\xE4\xB8", false}, // truncated
        {"\xFF", false},
        {std::string("a\0b", 3), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(common::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

} // namespace

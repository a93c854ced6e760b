/*
 * Checks the C++ wrapper around the TEE Client API, from result codes and UUID text up to
 * contexts, sessions and invocations. The early tests convert values and touch no TEE. The context
 * tests run against the scripted fake and read its call record to prove when a context is really
 * finalised: once its last holder, be it a handle, a copy or an open session, is gone. Calling the
 * fake's reset in mid-test swaps the script and clears the record while the wrapper objects live
 * on.
 */
#include "fake_teec.h"
#include "result_texts.h"

#include <tee/tee_context.h>
#include <tee/tee_error.h>
#include <tee/uuid.h>

#include <base/uuid_text.h>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

using tee::TeeContext;
using tee::TeeError;
using tee::TeeErrorKind;
using tee::TeeOperation;
using tee::TeeParam;

namespace {

// Each code of the TEE Client API is known by its own kind, keeps its value and has its
// message (the same expectations the fault matrix holds the programs' output to).
TEST(TeeError, EveryKnownCodeHasItsOwnKindAndMessage)
{
    for (const auto& c : testsupport::KNOWN_RESULT_TEXTS) {
        auto result = TeeError::from_result(c.code, 4);
        ASSERT_FALSE(result) << std::hex << c.code;
        EXPECT_NE(result.error().kind, TeeErrorKind::Unknown) << std::hex << c.code;
        // Mapping the kind back to the code also proves that no two codes in the table share a
        // kind, since one kind can give back only one code.
        EXPECT_EQ(tee::code_of(result.error().kind), c.code);
        EXPECT_EQ(result.error().raw_code, c.code);
        EXPECT_EQ(result.error().message(), c.message) << std::hex << c.code;
    }
}

TEST(TeeError, SuccessWhateverTheOrigin)
{
    for (uint32_t origin : {0u, 3u, 7u})
        EXPECT_TRUE(TeeError::from_result(0, origin)) << origin;
}

TEST(TeeError, OtherCodesAreUnknownAndKeepTheirCode)
{
    // Unlisted codes share one kind, so the text must take its number from the raw code. It is
    // printed without padding: 1 shows as 0x1.
    static const struct {
        uint32_t code;
        const char* text;
    } cases[] = {
        {0xFFFF3025, "Unknown error. (error code 0xffff3025, origin 0x4)"},
        {0xFFFF0012, "Unknown error. (error code 0xffff0012, origin 0x4)"},
        {0x00000001, "Unknown error. (error code 0x1, origin 0x4)"},
        {0xFFFFFFFF, "Unknown error. (error code 0xffffffff, origin 0x4)"},
    };
    for (const auto& c : cases) {
        auto result = TeeError::from_result(c.code, 4);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, TeeErrorKind::Unknown);
        EXPECT_EQ(result.error().display_text(), c.text);
    }
}

TEST(TeeError, OriginsOutsideOneToFourShowAsFive)
{
    // Origins 1 to 4 pass unchanged and anything else becomes 5, so both 0 and 9 end up as 5.
    static const struct {
        uint32_t reported, shown;
    } cases[] = {{0, 5}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {9, 5}, {0xFFFFFFFF, 5}};
    for (const auto& c : cases)
        EXPECT_EQ(TeeError::from_result(0xFFFF0000, c.reported).error().origin, c.shown) << c.reported;
}

TEST(TeeError, DisplayText)
{
    EXPECT_EQ(TeeError::from_result(0xFFFF0006, 3).error().display_text(),
              "Input parameters were invalid. (error code 0xffff0006, origin 0x3)");
    EXPECT_EQ(TeeError::from_result(0xFFFF000A, 9).error().display_text(),
              "The requested operation is valid but is not supported in this implementation. "
              "(error code 0xffff000a, origin 0x5)");
}

TEST(Uuid, ConvertsTextOrder)
{
    // The first three groups become integers, so their byte order in memory is the machine's. The
    // last two groups are copied as bytes in text order: 8f21 and 9c0d5e6b7a31 fill the eight
    // bytes of clockSeqAndNode.
    auto uuid = tee::uuid_from_text("3f7a1c92-5d84-4b6e-8f21-9c0d5e6b7a31");
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->timeLow, 0x3f7a1c92u);
    EXPECT_EQ(uuid->timeMid, 0x5d84);
    EXPECT_EQ(uuid->timeHiAndVersion, 0x4b6e);
    const uint8_t node[8] = {0x8f, 0x21, 0x9c, 0x0d, 0x5e, 0x6b, 0x7a, 0x31};
    EXPECT_EQ(std::memcmp(uuid->clockSeqAndNode, node, 8), 0);

    auto upper = tee::uuid_from_text("3F7A1C92-5D84-4B6E-8F21-9C0D5E6B7A31");
    ASSERT_TRUE(upper);
    // Comparing raw memory works because the fields, 4 + 2 + 2 + 8 bytes, leave no padding in the
    // struct.
    EXPECT_EQ(std::memcmp(&*upper, &*uuid, sizeof(TEEC_UUID)), 0);
}

TEST(Uuid, TextComesBackInLowerCase)
{
    auto bytes = base::parse_uuid("3F7A1C92-5d84-4B6E-8f21-9C0D5E6B7A31");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(base::format_uuid(*bytes), "3f7a1c92-5d84-4b6e-8f21-9c0d5e6b7a31");
}

TEST(Uuid, MalformedTextIsBadFormatWithoutOrigin)
{
    // Several entries have the right length of 36 and fail only on a character. A sign or a stray
    // hyphen is something a general number parser might accept. The last entry needs its explicit
    // length: built from the literal alone, the string would stop at the NUL and merely be one
    // digit short.
    static const std::string cases[] = {
        "",
        "3f7a1c92-5d84-4b6e-8f21-9c0d5e6b7a3",   // one digit short
        "3f7a1c92-5d84-4b6e-8f21-9c0d5e6b7a311", // one digit long
        "3f7a1c92-5d84-4b6e-8f21-9c0d5e6b7a3g",  // not hexadecimal
        "3f7a1c925d844b6e8f219c0d5e6b7a31",      // no hyphens
        "{3f7a1c92-5d84-4b6e-8f21-9c0d5e6b7a31}",
        "3f7a1c92_5d84-4b6e-8f21-9c0d5e6b7a31",
        "3f7a1c92-5d84-4b6e-8f21-9c0d5e6b7a-1", // a hyphen where a digit belongs
        "+f7a1c92-5d84-4b6e-8f21-9c0d5e6b7a31",
        std::string("3f7a1c92-5d84-4b6e-8f21-9c0d5e6b7a3\0", 36),
    };
    for (const auto& text : cases) {
        auto uuid = tee::uuid_from_text(text);
        ASSERT_FALSE(uuid) << text;
        // The raw code is 0 here, yet the text shows 0xffff0005, so for a known kind the printed
        // code comes from the kind. The origin stays 0 instead of becoming 5 as it would through
        // from_result.
        EXPECT_EQ(uuid.error(), (TeeError{0, TeeErrorKind::BadFormat, 0})) << text;
        EXPECT_EQ(uuid.error().display_text(),
                  "Input data was of invalid format. (error code 0xffff0005, origin 0x0)");
    }
}

TEST(TeeOperation, ParamTypesWord)
{
    // Arrays of different lengths, so that swapped parameters would show up in the sizes below.
    uint8_t in[3] = {}, out[4] = {};
    TeeOperation none;
    EXPECT_EQ(none.param_types(), 0x0000u);
    TeeOperation value;
    value.params[0] = TeeParam::value_inout(41, 0);
    // Four bits per parameter, the first one lowest: an in-out value is 3, and a temporary input
    // (5) followed by a temporary output (6) gives 5 + 6 * 16 = 0x65.
    EXPECT_EQ(value.param_types(), 0x0003u);
    TeeOperation references;
    references.params[0] = TeeParam::temp_input(in);
    references.params[1] = TeeParam::temp_output(out);
    EXPECT_EQ(references.param_types(), 0x0065u);

    // The raw operation points at the caller's own arrays rather than at copies, so these must
    // outlive it.
    TEEC_Operation raw = references.to_teec();
    EXPECT_EQ(raw.started, 0u);
    EXPECT_EQ(raw.paramTypes, 0x0065u);
    EXPECT_EQ(raw.params[0].tmpref.buffer, in);
    EXPECT_EQ(raw.params[0].tmpref.size, 3u);
    EXPECT_EQ(raw.params[1].tmpref.buffer, out);
    EXPECT_EQ(raw.params[1].tmpref.size, 4u);
    TEEC_Parameter zero;
    // TEEC_Parameter is a union, and empty braces would promise zeros only for its first member;
    // memset clears all the bytes that memcmp looks at.
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&raw.params[2], &zero, sizeof zero), 0);
    EXPECT_EQ(raw.session, nullptr);
}

TEST(TeeOperation, EmptyBufferHasAnAddressAndSizeZero)
{
    // An empty span may carry a null pointer, so the parameter has to find an address elsewhere.
    auto param = TeeParam::temp_output({});
    EXPECT_NE(param.buffer, nullptr);
    EXPECT_EQ(param.size, 0u);
}

class TeeContextTest : public testing::Test {
protected:
    void SetUp() override { fake_teec::reset(); }
    static TEEC_UUID some_uuid() { return *tee::uuid_from_text("0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10"); }
};

TEST_F(TeeContextTest, FailedCreationHasOriginZeroAndFinalisesNothing)
{
    // TEEC_InitializeContext reports no origin, which is why the text shows 0. A context that was
    // never initialised must not be finalised, so the record ends after one call.
    fake_teec::reset({.init_result = TEEC_ERROR_ITEM_NOT_FOUND});
    auto context = TeeContext::create();
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().display_text(),
              "The requested data item is not found. (error code 0xffff0008, origin 0x0)");
    EXPECT_EQ(fake_teec::calls(), std::vector<std::string>{"InitializeContext"});
}

TEST_F(TeeContextTest, ContextOutlivesItsHandleWhileASessionIsOpen)
{
    // Declared outside the block so that the session survives the handle. The emptied `opened` is
    // destroyed at the end of the block and must not close anything; the record below allows just
    // one CloseSession.
    std::optional<tee::TeeSession> session;
    {
        auto context = TeeContext::create();
        ASSERT_TRUE(context);
        EXPECT_EQ(context->holder_count(), 1u);
        auto opened = context->open_session(some_uuid());
        ASSERT_TRUE(opened);
        EXPECT_EQ(context->holder_count(), 2u);
        session.emplace(std::move(*opened));
    }
    EXPECT_EQ(fake_teec::open_contexts(), 1) << "released the handle: the session still holds the context";
    session.reset();
    // The order matters: the session is closed while its context still exists, and only then does
    // the last hold on the context go.
    EXPECT_EQ(fake_teec::calls(), (std::vector<std::string>{"InitializeContext", "OpenSession",
                                                            "CloseSession", "FinalizeContext"}));
    EXPECT_EQ(fake_teec::open_contexts(), 0);
}

TEST_F(TeeContextTest, FailedOpeningLeavesCountAndMutexAsTheyWere)
{
    auto context = TeeContext::create();
    ASSERT_TRUE(context);
    // The context was created under the default script; from here on, opening a session fails. The
    // failed attempt must give back any hold it took, leaving the count at 1.
    fake_teec::reset({.open_result = TEEC_ERROR_ITEM_NOT_FOUND, .open_origin = TEEC_ORIGIN_TEE});
    auto refused = context->open_session(some_uuid());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display_text(),
              "The requested data item is not found. (error code 0xffff0008, origin 0x3)");
    EXPECT_EQ(context->holder_count(), 1u);

    // A mutex left locked would hang here.
    fake_teec::reset({});
    auto second = context->open_session(some_uuid());
    ASSERT_TRUE(second);
    EXPECT_EQ(context->holder_count(), 2u);
}

TEST_F(TeeContextTest, CopiesAreHoldersAndTheLastOneFinalises)
{
    auto context = TeeContext::create();
    ASSERT_TRUE(context);
    {
        TeeContext copy = *context;
        EXPECT_EQ(context->holder_count(), 2u);
    }
    EXPECT_EQ(context->holder_count(), 1u);
    EXPECT_EQ(fake_teec::open_contexts(), 1);
    {
        // Moving hands over the hold instead of adding one, so the context is finalised at the end
        // of this block although the emptied `context` is still in scope.
        TeeContext last = std::move(*context);
    }
    EXPECT_EQ(fake_teec::open_contexts(), 0);
}

TEST_F(TeeContextTest, InvokeReadsBackValuesAndSizes)
{
    // What the TA side changes must reach the caller's TeeOperation: 41 becomes 42, b becomes 7,
    // and the output size shrinks from 8 to the 2 bytes reported.
    fake_teec::reset({.on_invoke = [](uint32_t, TEEC_Operation& op, uint32_t&) {
        op.params[0].value.a += 1;
        op.params[0].value.b = 7;
        op.params[1].tmpref.size = 2;
        return TEEC_SUCCESS;
    }});
    auto context = TeeContext::create();
    auto session = context->open_session(some_uuid());
    ASSERT_TRUE(session);
    uint8_t out[8] = {};
    TeeOperation operation;
    operation.params[0] = TeeParam::value_inout(41, 0);
    operation.params[1] = TeeParam::temp_output(out);
    ASSERT_TRUE(session->invoke(0, operation));
    EXPECT_EQ(operation.params[0].a, 42u);
    EXPECT_EQ(operation.params[0].b, 7u);
    EXPECT_EQ(operation.params[1].size, 2u);
}

TEST_F(TeeContextTest, InvokeFailureCarriesCodeAndOrigin)
{
    fake_teec::reset({.on_invoke = [](uint32_t, TEEC_Operation&, uint32_t& origin) {
        // An origin of 0 from a failed call is normalised like any other out-of-range one and
        // shows as 0x5, while the code is kept.
        origin = 0;
        return TEEC_ERROR_SECURITY;
    }});
    auto context = TeeContext::create();
    auto session = context->open_session(some_uuid());
    TeeOperation operation;
    auto result = session->invoke(0x11, operation);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display_text(),
              "A security fault was detected. (error code 0xffff000f, origin 0x5)");
}

TEST_F(TeeContextTest, ReferenceTooLongForItsSizeFieldIsRefusedBeforeTheCall)
{
    if constexpr (sizeof(size_t) <= 4) {
        GTEST_SKIP() << "a 32-bit size_t cannot describe such a buffer";
    } else {
        auto context = TeeContext::create();
        auto session = context->open_session(some_uuid());
        uint8_t byte = 0;
        TeeOperation operation;
        // The size is 2^32, one more than a uint32_t holds, and would become 0 if narrowed. Only
        // one byte really exists behind the pointer, so the refusal has to come before anything
        // reads the buffer.
        operation.params[0] = TeeParam{.kind = TeeParam::Kind::TempInput,
                                       .buffer = &byte,
                                       .size = size_t{std::numeric_limits<uint32_t>::max()} + 1};
        auto result = session->invoke(0x10, operation);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, TeeErrorKind::ExcessData);
        // The API origin marks the error as raised on the client side, in line with the empty
        // invocation record.
        EXPECT_EQ(result.error().origin, uint32_t{TEEC_ORIGIN_API});
        EXPECT_TRUE(fake_teec::invocations().empty());
    }
}

} // namespace

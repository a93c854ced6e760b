/*
 * Checks the client side of the sealing protocol: parsing blob headers, wording errors, formatting
 * the info and self-test lines, and sending commands to the TA. The first group works on plain
 * bytes and values and needs no TEE. The command tests run through a fixture that opens a real
 * client session on top of the scripted fake, then inspect both the returned value and the
 * recorded invocation. The fake's script and record are shared state, so a test with its own
 * script installs it before opening the session.
 */
#include "fake_teec.h"

#include "blob_header.h"
#include "seal_error.h"
#include "sealing_client.h"
#include "selftest.h"
#include <sealing_ta_protocol.h>

#include <tee/tee_context.h>
#include <tee/uuid.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>

using namespace keystow;

namespace {

// Bytes 0 to 7 hold the magic, version 1, algorithm 1 and two zero flag bytes; the rest, device
// tag and counter included, stays zero. The length must be at least 8, or the copy would run past
// the end of the blob.
Bytes valid_header_blob(size_t length = SEALING_TA_BLOB_OVERHEAD)
{
    Bytes blob(length, 0);
    const uint8_t header[8] = {'K', 'S', 'T', 'W', 1, 1, 0, 0};
    std::memcpy(blob.data(), header, sizeof header);
    return blob;
}

TEST(ParseBlobHeader, ChecksInOrderAndTakesTheCounter)
{
    struct Case {
        const char* name;
        size_t length;
        std::vector<std::pair<size_t, uint8_t>> changes;
        std::expected<uint64_t, SealError> expected;
    };
    // Cases with two faults pin the order of the checks: a wrong magic wins over a wrong version,
    // and a wrong version over a wrong algorithm. The counter occupies bytes 16 to 23, most
    // significant first, so 0x01 at offset 22 means 256.
    const Case cases[] = {
        {"valid", SEALING_TA_BLOB_OVERHEAD, {}, 0},
        {"counter 256", SEALING_TA_BLOB_OVERHEAD, {{22, 0x01}}, 256},
        {"counter big-endian", 60, {{16, 0x01}, {23, 0x02}}, 0x0100000000000002},
        {"51 bytes", 51, {}, std::unexpected(SealError::BlobTooShort)},
        {"magic and version wrong",
         SEALING_TA_BLOB_OVERHEAD,
         {{0, 'X'}, {4, 2}},
         std::unexpected(SealError::BadMagic)},
        {"version", SEALING_TA_BLOB_OVERHEAD, {{4, 2}}, std::unexpected(SealError::UnsupportedVersion)},
        {"version and algorithm",
         SEALING_TA_BLOB_OVERHEAD,
         {{4, 0}, {5, 2}},
         std::unexpected(SealError::UnsupportedVersion)},
        {"algorithm", SEALING_TA_BLOB_OVERHEAD, {{5, 2}}, std::unexpected(SealError::UnsupportedAlgorithm)},
        {"flags 00 01", SEALING_TA_BLOB_OVERHEAD, {{7, 1}}, std::unexpected(SealError::UnknownFlags)},
        {"flags 01 00", SEALING_TA_BLOB_OVERHEAD, {{6, 1}}, std::unexpected(SealError::UnknownFlags)},
        {"device tag not examined", SEALING_TA_BLOB_OVERHEAD, {{8, 0xFF}, {15, 0xFF}}, 0},
    };
    for (const auto& c : cases) {
        // The helper writes 8 header bytes, so it is asked for no fewer, and the blob is cut to
        // the case's length afterwards. Changes come last, and their offsets must lie within that
        // length.
        Bytes blob = valid_header_blob(c.length < 8 ? 8 : c.length);
        blob.resize(c.length);
        for (auto [offset, value] : c.changes)
            blob[offset] = value;
        // Comparing two std::expected objects covers both outcomes: they are equal only if both
        // hold the same value or both hold the same error.
        EXPECT_EQ(parse_blob_header(blob), c.expected) << c.name;
    }
}

TEST(ParseBlobHeader, ShortBlobEvenWithMagic)
{
    Bytes blob = valid_header_blob(51);
    EXPECT_EQ(parse_blob_header(blob), std::unexpected(SealError::BlobTooShort));
    // An empty blob has no bytes to look at, so the length has to be checked before the magic is
    // read.
    EXPECT_EQ(parse_blob_header({}), std::unexpected(SealError::BlobTooShort));
}

// The texts of the blob format's errors, both ways of producing them. Most of them never
// reach keystow's output, so this is where they are held to their wording.
TEST(SealError, Texts)
{
    const std::pair<SealError, const char*> cases[] = {
        {SealError::BlobTooShort, "blob too short"},
        {SealError::BadMagic, "bad magic"},
        {SealError::UnsupportedVersion, "unsupported version"},
        {SealError::UnsupportedAlgorithm, "unsupported algorithm"},
        {SealError::UnknownFlags, "unknown flags"},
        {SealError::WrongDevice, "blob bound to another device"},
        {SealError::ReplayedBlob, "replayed blob (counter not advanced)"},
        {SealError::CounterOverflow, "counter overflow"},
        {SealError::AuthenticationFailed, "authentication failed (tampered or wrong key)"},
        {SealError::OutputBufferTooSmall, "output buffer too small"},
        {SealError::PlaintextTooLarge, "plaintext too large"},
    };
    for (auto [error, text] : cases) {
        EXPECT_EQ(text_of(error), text);
        // The text starts non-empty to show that append_text adds to what is there rather than
        // replacing it.
        std::string appended = "x: ";
        append_text(appended, error);
        EXPECT_EQ(appended, std::string("x: ") + text);
    }
    static_assert(sizeof(SealError) == 1);
}

TEST(InfoLine, DecodesBigEndianFieldsAndIgnoresTheFirstBytes)
{
    // As laid out here, the flags are bytes 2 and 3, the device tag 4 to 11, the seal floor 12 to
    // 19 and the accepted counter 20 to 27, all big-endian. Byte 28 is set to show that nothing
    // after the counter reaches the line.
    std::array<uint8_t, 32> reply{};
    reply[0] = 0x7E; // never shown: the version printed is fixed
    reply[1] = 0x42;
    reply[2] = 0x80;
    reply[3] = 0x01;
    const uint8_t tag[8] = {0x0A, 0x0B, 0x00, 0xFF, 0x10, 0x20, 0x30, 0x40};
    std::memcpy(&reply[4], tag, 8);
    reply[19] = 7;                    // seal_floor 7
    // All bits set must print as an unsigned number; a signed conversion would show -1.
    std::memset(&reply[20], 0xFF, 8); // accepted 2^64 - 1
    reply[28] = 0xAA;
    InfoRecord info = decode_info(reply);
    EXPECT_EQ(info.flags, 0x8001);
    EXPECT_TRUE(info.provisioned());
    EXPECT_EQ(format_info_line(info), "info: ver=1.0 flags=0x8001 dev_tag=0a0b00ff10203040 seal_floor=7 "
                                      "accepted=18446744073709551615 provisioned=true\n");

    // Clearing the low flag byte turns 0x8001 into 0x8000 and provisioned to false, so the high
    // bit alone does not count as provisioned.
    reply[3] = 0x00;
    EXPECT_EQ(format_info_line(decode_info(reply)).substr(0, 30), "info: ver=1.0 flags=0x8000 dev");
    EXPECT_NE(format_info_line(decode_info(reply)).find("provisioned=false\n"), std::string::npos);
}

TEST(BitmapLine, ShowsTheWholeBitmapAndFiveFlags)
{
    // Bit 0 is seal, bit 1 unseal, then match, tamper_rej and rollback_rej. The binary number is
    // padded to five digits but never cut: 0x0F gives 01111, 0x3F gives six digits, and a set top
    // bit gives all 64, while the bracket still lists five flags.
    const std::pair<uint64_t, const char*> cases[] = {
        {0x1F, "  bitmap = 0b11111  [seal=1 unseal=1 match=1 tamper_rej=1 rollback_rej=1]\n"},
        {0x3F, "  bitmap = 0b111111  [seal=1 unseal=1 match=1 tamper_rej=1 rollback_rej=1]\n"},
        {0x0F, "  bitmap = 0b01111  [seal=1 unseal=1 match=1 tamper_rej=1 rollback_rej=0]\n"},
        {0x00, "  bitmap = 0b00000  [seal=0 unseal=0 match=0 tamper_rej=0 rollback_rej=0]\n"},
        {0x8000000000000002, "  bitmap = 0b1000000000000000000000000000000000000000000000000000000000000010  "
                             "[seal=0 unseal=1 match=0 tamper_rej=0 rollback_rej=0]\n"},
    };
    for (auto [bitmap, line] : cases)
        EXPECT_EQ(format_bitmap_line(bitmap), line);
}

class SealingClientTest : public testing::Test {
protected:
    void SetUp() override { fake_teec::reset(); }

    // The results are dereferenced unchecked, so a script used with this helper must let context
    // creation and session opening succeed. The context stays in the fixture, which outlives the
    // session held by the test body.
    tee::TeeSession open()
    {
        context_.emplace(std::move(*tee::TeeContext::create()));
        return std::move(*context_->open_session(*tee::uuid_from_text(SEALING_TA_UUID_TEXT)));
    }

    std::optional<tee::TeeContext> context_;
};

// The 51 zero bytes also lack the magic, yet the message speaks of the length, so that check comes
// first.
TEST_F(SealingClientTest, ShortBlobIsRefusedWithoutCallingTheTa)
{
    auto session = open();
    Bytes blob(51);
    auto result = unseal_blob(session, blob);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "blob 太短（51 B）");
    EXPECT_TRUE(fake_teec::invocations().empty());
}

TEST_F(SealingClientTest, MinimalBlobSendsAnEmptyOutputWithAnAddress)
{
    auto session = open();
    Bytes blob = valid_header_blob(SEALING_TA_BLOB_OVERHEAD);
    auto result = unseal_blob(session, blob);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
    ASSERT_EQ(fake_teec::invocations().size(), 1u);
    const auto& call = fake_teec::invocations()[0];
    EXPECT_EQ(call.command, SEALING_TA_CMD_UNSEAL);
    // Each parameter takes four bits, the first one lowest: 5 is a temporary input and 6 a
    // temporary output, hence 0x65.
    EXPECT_EQ(call.param_types, 0x0065u);
    EXPECT_EQ(call.params[0].tmpref.size, SEALING_TA_BLOB_OVERHEAD);
    EXPECT_EQ(call.params[1].tmpref.size, 0u);
    // An empty vector may report a null data pointer, so a real address has to be supplied for the
    // zero-length output.
    EXPECT_NE(call.params[1].tmpref.buffer, nullptr);
}

TEST_F(SealingClientTest, EmptyPlaintextSealsToAnOutputSlotOfTheOverhead)
{
    auto session = open();
    auto blob = seal_data(session, {});
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->size(), SEALING_TA_BLOB_OVERHEAD);
    const auto& call = fake_teec::invocations().at(0);
    EXPECT_EQ(call.command, SEALING_TA_CMD_SEAL);
    EXPECT_EQ(call.param_types, 0x0065u);
    EXPECT_EQ(call.params[0].tmpref.size, 0u);
    EXPECT_EQ(call.params[1].tmpref.size, SEALING_TA_BLOB_OVERHEAD);
}

TEST_F(SealingClientTest, ReportedSizeIsIgnoredAndUnwrittenBytesStayZero)
{
    // The script writes 3 bytes and claims a size of 3. The blob must still have the 5 plaintext
    // bytes plus the overhead of 52, 57 in all, with zeros from index 3 on.
    fake_teec::reset({.on_invoke = [](uint32_t, TEEC_Operation& op, uint32_t&) {
        std::memset(op.params[1].tmpref.buffer, 0xAB, 3);
        op.params[1].tmpref.size = 3;
        return TEEC_SUCCESS;
    }});
    auto session = open();
    const uint8_t plaintext[5] = {1, 2, 3, 4, 5};
    auto blob = seal_data(session, plaintext);
    ASSERT_TRUE(blob);
    ASSERT_EQ(blob->size(), 57u);
    EXPECT_EQ((*blob)[2], 0xAB);
    EXPECT_EQ((*blob)[3], 0x00);
    EXPECT_EQ((*blob)[56], 0x00);
}

TEST_F(SealingClientTest, TeeFailureIsTheDisplayText)
{
    fake_teec::reset({.on_invoke = [](uint32_t, TEEC_Operation&, uint32_t& origin) {
        origin = TEEC_ORIGIN_TRUSTED_APP;
        return TEEC_ERROR_BAD_STATE;
    }});
    auto session = open();
    auto info = query_info(session);
    ASSERT_FALSE(info);
    EXPECT_FALSE(info.error().is_stop());
    EXPECT_EQ(info.error().text(),
              "Operation is not valid in the current state. (error code 0xffff0007, origin 0x4)");
}

TEST_F(SealingClientTest, SelfTestBitmapIsBigEndian)
{
    // The checks inside the callback are EXPECTs because an ASSERT returns without a value, which
    // a lambda returning a result cannot do. 0x0006 means a single temporary output in the first
    // parameter.
    fake_teec::reset({.on_invoke = [](uint32_t command, TEEC_Operation& op, uint32_t&) {
        EXPECT_EQ(command, SEALING_TA_CMD_SELFTEST);
        EXPECT_EQ(op.paramTypes, 0x0006u);
        EXPECT_EQ(op.params[0].tmpref.size, 8u);
        auto* out = static_cast<uint8_t*>(op.params[0].tmpref.buffer);
        // Only the last two of the eight bytes are set, so big-endian reading gives 0x013F; bits
        // above the five named flags must survive too.
        out[6] = 0x01;
        out[7] = 0x3F;
        return TEEC_SUCCESS;
    }});
    auto session = open();
    auto bitmap = run_self_test(session);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(*bitmap, 0x013Fu);
}

} // namespace

// Sealing and unsealing: the blob layout, and every way a blob must be refused.
#include "sealing_ta_fixture.h"

#include <algorithm>

namespace sealing_test {
namespace {

// Runs the sealing TA through a session that is already provisioned, so a refusal comes from the
// blob and not from a missing key. The tests seal data and then open the blob as it is, altered,
// or on another device, comparing the result code and, where it matters, the output bytes and
// reported size. Each test starts from an empty directory of its own, so no counter or key carries
// over between tests. The directory is declared before the session and so outlives it on
// destruction.
class BlobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ta = open_ta(environment(dir));
        ASSERT_TRUE(ta);
        ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
    }
    TempDir dir;
    std::unique_ptr<Session> ta;
};

TEST_F(BlobTest, RoundTripKeepsTheLayout)
{
    Info info = ta->info();
    uint64_t previous_counter = info.accepted;
    for (size_t n : {size_t{0}, size_t{1}, size_t{4099}}) {
        SCOPED_TRACE(n);
        Bytes plaintext(n);
        for (size_t i = 0; i < n; ++i)
            plaintext[i] = static_cast<uint8_t>(i * 7 + 3);
        Outcome sealed = ta->seal(plaintext);
        ASSERT_EQ(sealed.result, TEEC_SUCCESS);
        const Bytes& blob = sealed.bytes;
        ASSERT_EQ(blob.size(), n + SEALING_TA_BLOB_OVERHEAD);
        EXPECT_EQ(sealed.size, n + SEALING_TA_BLOB_OVERHEAD);
        EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 8), (Bytes{'K', 'S', 'T', 'W', 1, 1, 0, 0}));
        EXPECT_TRUE(std::equal(info.dev_tag.begin(), info.dev_tag.end(), blob.begin() + 8));
        // Only a strict rise is required here, starting from what the TA accepted before the first
        // seal. The check after the loop then ties the accepted counter to the last blob.
        EXPECT_GT(blob_counter(blob), previous_counter);
        previous_counter = blob_counter(blob);
        if (n >= 16) { // encrypted, not copied (a shorter run may occur in the blob by chance)
            EXPECT_EQ(std::search(blob.begin(), blob.end(), plaintext.begin(), plaintext.end()), blob.end());
        }

        Outcome opened = ta->unseal(blob);
        ASSERT_EQ(opened.result, TEEC_SUCCESS);
        EXPECT_EQ(opened.bytes, plaintext);
        EXPECT_EQ(opened.size, n);
    }
    EXPECT_EQ(ta->info().accepted, previous_counter);
}

TEST_F(BlobTest, SameDataSealsToDifferentBlobs)
{
    Bytes plaintext = text_bytes("same");
    Bytes first = ta->seal_ok(plaintext);
    Bytes second = ta->seal_ok(plaintext);
    EXPECT_NE(blob_counter(first), blob_counter(second));
    // Fresh nonce each time, so the ciphertexts differ even apart from the counter.
    EXPECT_FALSE(std::equal(first.begin() + 24, first.end(), second.begin() + 24));
}

TEST_F(BlobTest, EverySingleBitFlipIsRefused)
{
    Bytes plaintext = text_bytes("hello");
    Bytes blob = ta->seal_ok(plaintext);
    // Five bytes of data make a 57-byte blob, so this tries 456 flips; bit 13, for example, is
    // mask 0x20 in byte 1. Each flip starts from a fresh copy, so exactly one bit is wrong.
    for (size_t bit = 0; bit < blob.size() * 8; ++bit) {
        Bytes altered = blob;
        altered[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        Outcome o = ta->unseal(altered);
        EXPECT_NE(o.result, TEEC_SUCCESS) << "bit " << bit;
        EXPECT_EQ(o.bytes, Bytes(plaintext.size(), 0)) << "bit " << bit << ": output not wiped";
        EXPECT_EQ(o.size, 0u) << "bit " << bit;
    }
    // The untouched blob still opens, so the refusals above came from the flips and did not
    // disturb the key or the accepted range.
    EXPECT_EQ(ta->unseal(blob).result, TEEC_SUCCESS);
}

TEST_F(BlobTest, RefusalsSayWhy)
{
    Bytes blob = ta->seal_ok(text_bytes("0123456789"));
    // Ten bytes of data make a 62-byte blob: the nonce starts at 24, the ciphertext at 36 and the
    // tag at 46, ending at 61. The expected codes separate malformed fields, a foreign device tag,
    // and everything from the counter onwards.
    static const struct {
        const char* name;
        size_t index;
        uint8_t xor_mask;
        TEEC_Result expected;
    } cases[] = {
        {"magic", 0, 0x20, TEEC_ERROR_BAD_FORMAT},
        {"version", 4, 0x03, TEEC_ERROR_BAD_FORMAT},
        {"algorithm", 5, 0x02, TEEC_ERROR_BAD_FORMAT},
        {"flags high", 6, 0x80, TEEC_ERROR_BAD_FORMAT},
        {"flags low", 7, 0x01, TEEC_ERROR_BAD_FORMAT},
        {"dev_tag", 11, 0x10, TEEC_ERROR_ACCESS_DENIED},
        {"counter above accepted", 16, 0x01, TEEC_ERROR_SECURITY},
        {"counter lowered in range", 23, 0x01, TEEC_ERROR_SECURITY}, // the header is authenticated
        {"nonce", 24, 0x01, TEEC_ERROR_SECURITY},
        {"ciphertext", 36, 0x01, TEEC_ERROR_SECURITY},
        {"tag", 61, 0x80, TEEC_ERROR_SECURITY},
    };
    // The counter is big-endian in bytes 16 to 23. Flipping the low bit of byte 23 turns 1 into 0,
    // while flipping that of byte 16 adds 2 to the power 56.
    ASSERT_EQ(blob_counter(blob), 1u) << "lowering it by one must land inside [seal_floor, accepted]";
    for (const auto& c : cases) {
        Bytes altered = blob;
        altered[c.index] ^= c.xor_mask;
        EXPECT_EQ(ta->unseal(altered).result, c.expected) << c.name;
    }
    // The overhead alone is 52 bytes, so 51 cannot hold even an empty plaintext.
    Bytes truncated(blob.begin(), blob.begin() + 51);
    EXPECT_EQ(ta->unseal(truncated).result, TEEC_ERROR_BAD_FORMAT);
    Bytes cut_tag(blob.begin(), blob.end() - 1); // a valid length, the tag cut short
    EXPECT_EQ(ta->unseal(cut_tag).result, TEEC_ERROR_SECURITY);
}

TEST_F(BlobTest, AnotherDeviceRefusesTheBlob)
{
    Bytes blob = ta->seal_ok(text_bytes("bound to device 1"));
    TempDir other_dir;
    auto other = open_ta(environment(other_dir, 2));
    ASSERT_TRUE(other);
    ASSERT_EQ(other->command(SealingTaCommand::Provision), TEEC_SUCCESS);
    EXPECT_NE(other->info().dev_tag, ta->info().dev_tag);
    EXPECT_EQ(other->unseal(blob).result, TEEC_ERROR_ACCESS_DENIED);

    // Even with its device tag rewritten the other device cannot open it.
    Bytes retagged = blob;
    auto tag = other->info().dev_tag;
    std::copy(tag.begin(), tag.end(), retagged.begin() + 8);
    // The rewritten tag gets past the check that answered ACCESS_DENIED above, so a later check
    // has to refuse the blob.
    EXPECT_EQ(other->unseal(retagged).result, TEEC_ERROR_SECURITY);
}

} // namespace
} // namespace sealing_test

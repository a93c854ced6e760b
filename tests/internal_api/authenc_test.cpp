// AES-GCM through the Internal Core API: published answers, round trips, tampering, short
// buffers, and the misuses that panic the TA.
#include "internal_api/aes_gcm.h"
#include "internal_api_fixture.h"

#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace tahost_test {
namespace {

using AuthencTest = InstanceTest;

// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 4 and 10 to 18 (one
// for each key size, short and long nonces, empty inputs), and case 16 with a 96-bit tag.
struct KnownAnswer {
    // Names the vector in SCOPED_TRACE, so a failure inside the loop says which entry was running.
    const char* name;
    const char* key;
    const char* nonce;
    const char* aad;
    const char* plaintext;
    const char* ciphertext;
    // Its length also chooses the tag size handed to TEE_AEInit: 24 hex digits decode to 12 bytes,
    // which init turns into 96 bits.
    const char* tag;
};

// Keys, nonces and data are kept as hex, two digits per byte, and go through unhex before use. The
// 32 digits here make 16 bytes, and the 48 and 64 of the next two make 24 and 32.
constexpr const char* K128 = "feffe9928665731c6d6a8f9467308308";
constexpr const char* K192 = "feffe9928665731c6d6a8f9467308308feffe9928665731c";
constexpr const char* K256 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
constexpr const char* ZERO256 = "0000000000000000000000000000000000000000000000000000000000000000";
// 24 digits, so 12 bytes. The misuse cases pass the length 12 as a literal next to this nonce, so
// a shorter value here would make them read past its end.
constexpr const char* NONCE = "cafebabefacedbaddecaf888";
// 20 bytes. add_aad cuts them into 10 and 10, and the alteration test flips a bit in byte 3.
constexpr const char* AAD = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
// 60 bytes are three whole 16-byte AES blocks and 12 bytes more, so every vector built on this
// text also covers a partial last block.
constexpr const char* P60 = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                            "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";

// The order matters: several tests below take entry 4 by index and rely on it being the 256-bit
// key with a 60-byte text and a 16-byte tag. Add new vectors after it, or change those indexes
// too.
const KnownAnswer KNOWN_ANSWERS[] = {
    {"case 4, AES-128", K128, NONCE, AAD, P60,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"case 10, AES-192", K192, NONCE, AAD, P60,
     "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c"
     "7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9ccda2710",
     "2519498e80f1478f37ba55bd6d27618c"},
    {"case 13, empty", ZERO256, "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 14, no AAD", ZERO256, "000000000000000000000000", "", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case 16, AES-256", K256, NONCE, AAD, P60,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {"case 16, 96-bit tag", K256, NONCE, AAD, P60,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853"},
    {"case 17, 8-byte nonce", K256, "cafebabefacedbad", AAD, P60,
     "c3762df1ca787d32ae47c13bf19844cbaf1ae14d0b976afac52ff7d79bba9de0"
     "feb582d33934a4f0954cc2363bc73f7862ac430e64abe499f47c9b1f",
     "3a337dbf46a792c45e454913fe2ea8f2"},
    {"case 18, 60-byte nonce", K256,
     "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728"
     "c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a57a637b39b",
     AAD, P60,
     "5a8def2f0c9e53f1f75d7853659e2a20eeb2b22aafde6419a058ab4f6f746bf4"
     "0fc0c3b780f244452da3ebf1c5d82cdea2418997200ef82e44ae7e3f",
     "a44a8266ee1c8eb0c8b5d4cf5ae9f19a"},
};

// Starts a message on an operation that already has its key. A failed ASSERT in a helper leaves
// only the helper, so the calling test would still run on to its next call.
void init(TEE_OperationHandle op, const Bytes& nonce, size_t tag_size)
{
    // The API counts the tag in bits and the tests in bytes: 16 becomes 128. The two zeros are the
    // associated data and payload lengths, which GCM, unlike CCM, doesn't need in advance.
    ASSERT_EQ(TEE_AEInit(op, nonce.data(), nonce.size(), static_cast<uint32_t>(tag_size * 8), 0, 0),
              TEE_SUCCESS);
}

// The associated data in two calls: they add up.
void add_aad(TEE_OperationHandle op, const Bytes& aad)
{
    // Rounds down, and the second call takes what remains: 20 bytes go as 10 and 10, 5 would go as
    // 2 and 3. Empty data makes two calls of length 0, which must be accepted as well.
    size_t half = aad.size() / 2;
    TEE_AEUpdateAAD(op, aad.data(), half);
    TEE_AEUpdateAAD(op, aad.data() + half, aad.size() - half);
}

// Checks each vector in both directions with separate operations. Decryption starts from the
// published ciphertext and not from the encrypted output, so an error that cancels itself out in a
// round trip still shows.
TEST_F(AuthencTest, EncryptsAndDecryptsThePublishedVectors)
{
    for (const KnownAnswer& c : KNOWN_ANSWERS) {
        SCOPED_TRACE(c.name);
        Bytes key = unhex(c.key), nonce = unhex(c.nonce), aad = unhex(c.aad);
        Bytes plaintext = unhex(c.plaintext), ciphertext = unhex(c.ciphertext), tag = unhex(c.tag);

        TEE_OperationHandle enc = gcm(TEE_MODE_ENCRYPT, key);
        init(enc, nonce, tag.size());
        add_aad(enc, aad);
        // The tag buffer has room for 16 bytes even when the vector's tag has 12, so the call has
        // to report the shorter length itself.
        Bytes out(plaintext.size()), out_tag(16);
        // Both lengths go in as the room available and come back as the bytes written.
        size_t out_len = out.size(), tag_len = out_tag.size();
        ASSERT_EQ(TEE_AEEncryptFinal(enc, plaintext.data(), plaintext.size(), out.data(), &out_len,
                                     out_tag.data(), &tag_len),
                  TEE_SUCCESS);
        EXPECT_EQ(out_len, ciphertext.size());
        EXPECT_EQ(out, ciphertext);
        // Fatal, because the next line uses tag_len to build a range over out_tag, and a wrong
        // length could run past its 16 bytes.
        ASSERT_EQ(tag_len, tag.size());
        EXPECT_EQ(Bytes(out_tag.begin(), out_tag.begin() + tag_len), tag);

        TEE_OperationHandle dec = gcm(TEE_MODE_DECRYPT, key);
        init(dec, nonce, tag.size());
        add_aad(dec, aad);
        Bytes back(ciphertext.size());
        size_t back_len = back.size();
        // The tag is input here, so its length is passed by value, and it has to match the size
        // given to init: the alteration test shows a shorter one refused.
        ASSERT_EQ(TEE_AEDecryptFinal(dec, ciphertext.data(), ciphertext.size(), back.data(), &back_len,
                                     tag.data(), tag.size()),
                  TEE_SUCCESS);
        EXPECT_EQ(back_len, plaintext.size());
        EXPECT_EQ(back, plaintext);
        TEE_FreeOperation(enc);
        TEE_FreeOperation(dec);
    }
}

// Source and destination are the same buffer in both calls. The two operations live through the
// whole loop, so each size also tests that a finished message leaves the operation and its key
// ready for another TEE_AEInit.
TEST_F(AuthencTest, RoundTripsInPlaceAndOperationsAreReusable)
{
    Bytes key = unhex(K256);
    TEE_OperationHandle enc = gcm(TEE_MODE_ENCRYPT, key);
    TEE_OperationHandle dec = gcm(TEE_MODE_DECRYPT, key);
    // One operation, one message after the other: each final call ends the message.
    for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{4099}}) {
        SCOPED_TRACE(size);
        Bytes nonce(12), original(size);
        // Both operations keep one key for all sizes, and GCM must not meet the same key and nonce
        // twice, hence a new nonce for each message.
        TEE_GenerateRandom(nonce.data(), nonce.size());
        TEE_GenerateRandom(original.data(), original.size());
        Bytes buffer = original, tag(16);
        // len is shared by both calls: what encryption writes into it is the room that decryption
        // is then given.
        size_t len = buffer.size(), tag_len = tag.size();
        init(enc, nonce, 16);
        ASSERT_EQ(
            TEE_AEEncryptFinal(enc, buffer.data(), buffer.size(), buffer.data(), &len, tag.data(), &tag_len),
            TEE_SUCCESS);
        // Shorter messages can't be compared this way. An empty one always equals its ciphertext,
        // and a single random byte encrypts to itself about once in 256 runs.
        if (size >= 16) {
            EXPECT_NE(buffer, original);
        }
        init(dec, nonce, 16);
        ASSERT_EQ(
            TEE_AEDecryptFinal(dec, buffer.data(), buffer.size(), buffer.data(), &len, tag.data(), tag_len),
            TEE_SUCCESS);
        EXPECT_EQ(buffer, original);
    }
}

// OpenSSL in one call each, as the reference for inputs the host feeds in slices.
Bytes reference_encrypt(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& in, Bytes& tag)
{
    // The deleter frees the context on return, also after a failed EXPECT, which records the
    // failure and lets the function go on.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    Bytes out(in.size());
    int n = 0;
    // No nonce length is set, so OpenSSL uses its GCM default of 12 bytes. The cipher is fixed
    // too: callers must pass a 32-byte key and a 12-byte nonce.
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr), 1);
    // With a null output pointer OpenSSL takes the input as associated data. This has to come
    // before the payload.
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    // GCM is a stream mode, so the update has already written every byte and this call adds none.
    // It completes the tag, which can't be read before it.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &n), 1);
    tag.resize(16);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()), 1);
    return out;
}

// Compares the host with OpenSSL on inputs that cross a slice boundary. The published vectors are
// at most 60 bytes, so a counter or tag state lost between slices might not show there.
TEST_F(AuthencTest, InputsLongerThanOneSliceMatchOneShotEncryption)
{
    Bytes key = unhex(K256), nonce = unhex(NONCE);
    // One full slice and a small remainder each, 5 bytes of associated data and 3 of payload, so
    // both loops have to carry their state into an incomplete last slice.
    Bytes aad(emu::internal_api::GCM_SLICE_SIZE + 5), plaintext(emu::internal_api::GCM_SLICE_SIZE + 3);
    // Fixed patterns make a failure repeatable. Values wrap at 256: byte 36 is 252 and byte 37 is
    // 259 - 256 = 3.
    for (size_t i = 0; i < aad.size(); ++i)
        aad[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < plaintext.size(); ++i)
        plaintext[i] = static_cast<uint8_t>(i * 13 + 1);
    Bytes expected_tag;
    Bytes expected = reference_encrypt(key, nonce, aad, plaintext, expected_tag);

    TEE_OperationHandle enc = gcm(TEE_MODE_ENCRYPT, key);
    init(enc, nonce, 16);
    TEE_AEUpdateAAD(enc, aad.data(), aad.size());
    Bytes out(plaintext.size()), tag(16);
    size_t len = out.size(), tag_len = tag.size();
    ASSERT_EQ(
        TEE_AEEncryptFinal(enc, plaintext.data(), plaintext.size(), out.data(), &len, tag.data(), &tag_len),
        TEE_SUCCESS);
    EXPECT_TRUE(out == expected);
    EXPECT_EQ(tag, expected_tag);

    TEE_OperationHandle dec = gcm(TEE_MODE_DECRYPT, key);
    init(dec, nonce, 16);
    TEE_AEUpdateAAD(dec, aad.data(), aad.size());
    // Decrypts in place over the ciphertext. len still holds the size that encryption reported,
    // which here serves as the room available.
    ASSERT_EQ(TEE_AEDecryptFinal(dec, out.data(), out.size(), out.data(), &len, tag.data(), 16), TEE_SUCCESS);
    EXPECT_TRUE(out == plaintext);
}

// Every alteration must give the same error, whether it touches the ciphertext, the tag or the
// associated data. What differs is the output buffer: wiped once decryption has run, left as it
// was when the tag's length alone is enough to refuse.
TEST_F(AuthencTest, AnyAlterationFailsAndWipesTheOutput)
{
    const KnownAnswer& c = KNOWN_ANSWERS[4]; // case 16
    const Bytes key = unhex(c.key), nonce = unhex(c.nonce), plaintext = unhex(c.plaintext);
    struct Alteration {
        const char* name;
        // Edits the three inputs in place. The loop decodes new copies for each alteration, so one
        // change doesn't carry over into the next.
        std::function<void(Bytes& aad, Bytes& ciphertext, Bytes& tag)> apply;
        bool decrypts; // false: refused before anything is decrypted
    };
    const Alteration alterations[] = {
        {"first ciphertext bit", [](Bytes&, Bytes& ct, Bytes&) { ct[0] ^= 0x01; }, true},
        {"last ciphertext bit", [](Bytes&, Bytes& ct, Bytes&) { ct.back() ^= 0x80; }, true},
        {"tag bit", [](Bytes&, Bytes&, Bytes& tag) { tag[7] ^= 0x10; }, true},
        {"AAD bit", [](Bytes& aad, Bytes&, Bytes&) { aad[3] ^= 0x04; }, true},
        {"AAD missing", [](Bytes& aad, Bytes&, Bytes&) { aad.clear(); }, true},
        {"tag shorter than TEE_AEInit said", [](Bytes&, Bytes&, Bytes& tag) { tag.resize(12); }, false},
        {"tag empty", [](Bytes&, Bytes&, Bytes& tag) { tag.clear(); }, false},
    };
    // A single operation serves all alterations, so each round also depends on the one before
    // having ended its message properly.
    TEE_OperationHandle dec = gcm(TEE_MODE_DECRYPT, key);
    for (const Alteration& a : alterations) {
        SCOPED_TRACE(a.name);
        Bytes aad = unhex(c.aad), ciphertext = unhex(c.ciphertext), tag = unhex(c.tag);
        a.apply(aad, ciphertext, tag);
        // Always announces 16 bytes, whatever the alteration did to the tag. That is what makes
        // the 12-byte and the empty tag a mismatch.
        init(dec, nonce, 16);
        TEE_AEUpdateAAD(dec, aad.data(), aad.size());
        // The filler tells the two outcomes apart: zeros mean the output was wiped, 0xA5 means it
        // was not touched. A buffer that started as zeros would pass either way.
        Bytes out(ciphertext.size(), 0xA5);
        size_t len = out.size();
        EXPECT_EQ(TEE_AEDecryptFinal(dec, ciphertext.data(), ciphertext.size(), out.data(), &len, tag.data(),
                                     tag.size()),
                  TEE_ERROR_MAC_INVALID);
        // For a flipped bit all 60 bytes must be zero, so no unauthenticated plaintext stays in
        // the caller's buffer. For a wrong tag length all 60 must still be 0xA5.
        EXPECT_EQ(out, Bytes(out.size(), a.decrypts ? 0x00 : 0xA5));

        // The failure ended the message: the operation takes the next one.
        Bytes good_ct = unhex(c.ciphertext), good_tag = unhex(c.tag), good_aad = unhex(c.aad);
        // TEE_AEInit panics while a message is active, so this call succeeding shows that the
        // failed one closed its message.
        init(dec, nonce, 16);
        TEE_AEUpdateAAD(dec, good_aad.data(), good_aad.size());
        // len is not reset after the failure. It has to still offer 60 bytes, or this call would
        // report a short buffer.
        ASSERT_EQ(TEE_AEDecryptFinal(dec, good_ct.data(), good_ct.size(), out.data(), &len, good_tag.data(),
                                     good_tag.size()),
                  TEE_SUCCESS);
        EXPECT_EQ(out, plaintext);
    }
}

// A short buffer is an error the caller can recover from: the call reports the sizes needed,
// writes no output and consumes nothing, so the same call can be repeated without a new TEE_AEInit
// or the associated data.
TEST_F(AuthencTest, ShortBuffersReportTheSizeAndLeaveTheMessageGoing)
{
    const KnownAnswer& c = KNOWN_ANSWERS[4]; // case 16
    const Bytes key = unhex(c.key), nonce = unhex(c.nonce), aad = unhex(c.aad);
    const Bytes plaintext = unhex(c.plaintext), ciphertext = unhex(c.ciphertext);
    Bytes tag = unhex(c.tag);

    TEE_OperationHandle enc = gcm(TEE_MODE_ENCRYPT, key);
    init(enc, nonce, 16);
    TEE_AEUpdateAAD(enc, aad.data(), aad.size());
    // Filled with 0xA5 so that even a partial write shows against the copies taken on the next
    // line.
    Bytes out(plaintext.size(), 0xA5), out_tag(16, 0xA5);
    const Bytes untouched = out, untouched_tag = out_tag;

    // One byte too few for the payload, 59 for 60, with enough room for the tag.
    size_t len = plaintext.size() - 1, tag_len = 16;
    EXPECT_EQ(TEE_AEEncryptFinal(enc, plaintext.data(), plaintext.size(), out.data(), &len, out_tag.data(),
                                 &tag_len),
              TEE_ERROR_SHORT_BUFFER);
    EXPECT_EQ(len, plaintext.size());
    EXPECT_EQ(tag_len, 16u);
    // Now the reverse: the payload fits and the tag is one byte short. The payload must not be
    // written in this case either.
    len = plaintext.size();
    tag_len = 15;
    EXPECT_EQ(TEE_AEEncryptFinal(enc, plaintext.data(), plaintext.size(), out.data(), &len, out_tag.data(),
                                 &tag_len),
              TEE_ERROR_SHORT_BUFFER);
    EXPECT_EQ(tag_len, 16u);
    // With both too small, one call must report both sizes, so a caller can ask with zeros and
    // allocate once.
    len = 0;
    tag_len = 0;
    EXPECT_EQ(TEE_AEEncryptFinal(enc, plaintext.data(), plaintext.size(), out.data(), &len, out_tag.data(),
                                 &tag_len),
              TEE_ERROR_SHORT_BUFFER);
    // The two reported sizes are passed back unchanged in the call that then succeeds.
    EXPECT_EQ(len, plaintext.size());
    EXPECT_EQ(tag_len, 16u);
    EXPECT_EQ(out, untouched);
    EXPECT_EQ(out_tag, untouched_tag);
    // Still the same message, AAD included.
    ASSERT_EQ(TEE_AEEncryptFinal(enc, plaintext.data(), plaintext.size(), out.data(), &len, out_tag.data(),
                                 &tag_len),
              TEE_SUCCESS);
    // The right ciphertext and tag after three refusals prove that neither the counter nor the tag
    // state moved, since either would change the result.
    EXPECT_EQ(out, ciphertext);
    EXPECT_EQ(out_tag, tag);

    TEE_OperationHandle dec = gcm(TEE_MODE_DECRYPT, key);
    init(dec, nonce, 16);
    TEE_AEUpdateAAD(dec, aad.data(), aad.size());
    Bytes back(ciphertext.size(), 0xA5);
    len = ciphertext.size() - 1;
    EXPECT_EQ(TEE_AEDecryptFinal(dec, ciphertext.data(), ciphertext.size(), back.data(), &len, tag.data(),
                                 tag.size()),
              TEE_ERROR_SHORT_BUFFER);
    EXPECT_EQ(len, ciphertext.size());
    // Untouched and not zeroed, unlike after a wrong tag: nothing has been decrypted yet, and the
    // message goes on.
    EXPECT_EQ(back, Bytes(back.size(), 0xA5));
    ASSERT_EQ(TEE_AEDecryptFinal(dec, ciphertext.data(), ciphertext.size(), back.data(), &len, tag.data(),
                                 tag.size()),
              TEE_SUCCESS);
    EXPECT_EQ(back, plaintext);
}

// The payload in pieces, as a TA streams a large one: the same ciphertext and tag as one
// final call, each update giving back exactly what it took, the final call the rest.
TEST_F(AuthencTest, UpdatesInPiecesMatchOneFinalCall)
{
    const KnownAnswer& c = KNOWN_ANSWERS[4]; // case 16: 60 bytes
    const Bytes key = unhex(c.key), nonce = unhex(c.nonce), aad = unhex(c.aad);
    const Bytes plaintext = unhex(c.plaintext), ciphertext = unhex(c.ciphertext);
    Bytes tag = unhex(c.tag);
    TEE_OperationHandle enc = gcm(TEE_MODE_ENCRYPT, key);
    TEE_OperationHandle dec = gcm(TEE_MODE_DECRYPT, key);
    // Two updates split at `split`, then the final call with the last `rest` bytes.
    for (size_t split : {0, 1, 15, 16, 17, 44}) {
        // With 0 the updates carry everything and the final call gets an empty range at the end of
        // the buffers. With 16 it still has a whole block to process.
        for (size_t rest : {0, 16}) {
            SCOPED_TRACE(testing::Message() << "split " << split << ", rest " << rest);
            // Where the updates stop: 60 or 44. No split may be larger than the smallest end,
            // because end - split is unsigned and would wrap. Split 44 with rest 16 is the limit,
            // and makes the second update empty.
            const size_t end = plaintext.size() - rest;
            // Runs a message up to its final call, which is left to the caller because the two
            // directions end differently. For split 17 and rest 16 the updates take 17 and 27
            // bytes, and the final call takes the last 16.
            auto run = [&](TEE_OperationHandle op, const Bytes& in, Bytes& out) {
                init(op, nonce, 16);
                TEE_AEUpdateAAD(op, aad.data(), aad.size());
                size_t len = out.size();
                ASSERT_EQ(TEE_AEUpdate(op, in.data(), split, out.data(), &len), TEE_SUCCESS);
                // As many bytes out as in, also for 1 or 15: an update may not hold back a partial
                // block until more data arrives.
                EXPECT_EQ(len, split);
                len = out.size();
                ASSERT_EQ(TEE_AEUpdate(op, in.data() + split, end - split, out.data() + split, &len),
                          TEE_SUCCESS);
                EXPECT_EQ(len, end - split);
            };
            Bytes out(plaintext.size()), out_tag(16);
            run(enc, plaintext, out);
            size_t len = rest, tag_len = out_tag.size();
            ASSERT_EQ(TEE_AEEncryptFinal(enc, plaintext.data() + end, rest, out.data() + end, &len,
                                         out_tag.data(), &tag_len),
                      TEE_SUCCESS);
            EXPECT_EQ(len, rest);
            EXPECT_EQ(out, ciphertext);
            EXPECT_EQ(out_tag, tag);

            Bytes back(ciphertext.size());
            // These updates hand out plaintext before any tag has been checked. Only the final
            // call below tells whether it may be trusted.
            run(dec, ciphertext, back);
            len = rest;
            ASSERT_EQ(TEE_AEDecryptFinal(dec, ciphertext.data() + end, rest, back.data() + end, &len,
                                         tag.data(), tag.size()),
                      TEE_SUCCESS);
            EXPECT_EQ(back, plaintext);

            Bytes bad_tag = tag;
            bad_tag[0] ^= 1;
            // The final call above ended the message, so the same operation and key can run it
            // again, this time to meet the wrong tag.
            run(dec, ciphertext, back);
            len = rest;
            // Only the result code is checked. The updates have already given out their plaintext,
            // so the full wipe seen with a single final call can't be expected here.
            EXPECT_EQ(TEE_AEDecryptFinal(dec, ciphertext.data() + end, rest, back.data() + end, &len,
                                         bad_tag.data(), bad_tag.size()),
                      TEE_ERROR_MAC_INVALID);
        }
    }
}

// The same rule as for the final calls: a refused update takes no input, so repeating it doesn't
// encrypt the data twice or advance the counter.
TEST_F(AuthencTest, UpdateWithAShortBufferReportsTheSizeAndLeavesTheMessageGoing)
{
    const KnownAnswer& c = KNOWN_ANSWERS[4];
    const Bytes key = unhex(c.key), nonce = unhex(c.nonce), aad = unhex(c.aad);
    const Bytes plaintext = unhex(c.plaintext), ciphertext = unhex(c.ciphertext);
    TEE_OperationHandle enc = gcm(TEE_MODE_ENCRYPT, key);
    init(enc, nonce, 16);
    TEE_AEUpdateAAD(enc, aad.data(), aad.size());
    Bytes out(plaintext.size(), 0xA5), tag(16);
    size_t len = plaintext.size() - 1;
    EXPECT_EQ(TEE_AEUpdate(enc, plaintext.data(), plaintext.size(), out.data(), &len),
              TEE_ERROR_SHORT_BUFFER);
    EXPECT_EQ(len, plaintext.size());
    EXPECT_EQ(out, Bytes(out.size(), 0xA5));
    // len now holds the 60 that the refused call reported, which is enough room for the repeat.
    ASSERT_EQ(TEE_AEUpdate(enc, plaintext.data(), plaintext.size(), out.data(), &len), TEE_SUCCESS);
    size_t tag_len = tag.size();
    len = 0;
    // The update took the whole payload, so this call just produces the tag. Null data pointers
    // are fine with zero lengths, but the pointer to len must still be there: the misuse test
    // shows that a null one panics.
    ASSERT_EQ(TEE_AEEncryptFinal(enc, nullptr, 0, nullptr, &len, tag.data(), &tag_len), TEE_SUCCESS);
    EXPECT_EQ(out, ciphertext);
    EXPECT_EQ(tag, unhex(c.tag));
}

// Accepts whole bytes from 96 to 128 bits and nothing else. The refused values include the
// neighbours 95 and 97, and 32 and 64, which are whole bytes but too short.
TEST_F(AuthencTest, TagLengthsAreGcmsOnly)
{
    const KnownAnswer& c = KNOWN_ANSWERS[4]; // case 16: a shorter tag is the full tag's start
    const Bytes nonce = unhex(c.nonce), full_tag = unhex(c.tag);
    TEE_OperationHandle enc = gcm(TEE_MODE_ENCRYPT, unhex(c.key));
    // The same operation is used for the accepted sizes below. A refused TEE_AEInit must therefore
    // not start a message, or the next one would panic.
    for (uint32_t bits : {0u, 8u, 32u, 64u, 88u, 95u, 97u, 100u, 127u, 136u, 256u})
        EXPECT_EQ(TEE_AEInit(enc, nonce.data(), nonce.size(), bits, 0, 0), TEE_ERROR_NOT_SUPPORTED) << bits;
    const Bytes aad = unhex(c.aad), plaintext = unhex(c.plaintext);
    for (uint32_t bits : {96u, 104u, 112u, 120u, 128u}) {
        SCOPED_TRACE(bits);
        ASSERT_EQ(TEE_AEInit(enc, nonce.data(), nonce.size(), bits, 0, 0), TEE_SUCCESS);
        TEE_AEUpdateAAD(enc, aad.data(), aad.size());
        Bytes out(plaintext.size()), tag(16);
        size_t len = out.size(), tag_len = tag.size();
        ASSERT_EQ(TEE_AEEncryptFinal(enc, plaintext.data(), plaintext.size(), out.data(), &len, tag.data(),
                                     &tag_len),
                  TEE_SUCCESS);
        // Fatal because tag_len bounds the comparison that follows. For 104 bits it must be 13,
        // although the buffer offered 16.
        ASSERT_EQ(tag_len, bits / 8);
        // The tag size doesn't enter the computation in GCM, it just cuts the result, so one full
        // tag serves as the reference for all five sizes.
        EXPECT_TRUE(std::equal(full_tag.begin(), full_tag.begin() + tag_len, tag.begin()));
    }
}

// Algorithm, mode and key size must all fit. An unsupported combination is an ordinary error that
// a TA can handle, not a panic, and must leave it a null handle.
TEST_F(AuthencTest, OnlyAesGcmOperationsAreSupported)
{
    constexpr uint32_t AES_CBC_NOPAD = 0x10000110;
    constexpr uint32_t AES_CCM = 0x40000710;
    constexpr uint32_t HMAC_SHA256 = 0x30000004;
    const struct {
        uint32_t algorithm, mode, max_key_size;
        TEE_Result expected;
    } cases[] = {
        {TEE_ALG_AES_GCM, TEE_MODE_ENCRYPT, 128, TEE_SUCCESS},
        {TEE_ALG_AES_GCM, TEE_MODE_DECRYPT, 192, TEE_SUCCESS},
        {TEE_ALG_AES_GCM, TEE_MODE_ENCRYPT, 256, TEE_SUCCESS},
        {TEE_ALG_AES_GCM, TEE_MODE_SIGN, 256, TEE_ERROR_NOT_SUPPORTED},
        {TEE_ALG_AES_GCM, TEE_MODE_MAC, 256, TEE_ERROR_NOT_SUPPORTED},
        {TEE_ALG_AES_GCM, TEE_MODE_DIGEST, 256, TEE_ERROR_NOT_SUPPORTED},
        {TEE_ALG_AES_GCM, TEE_MODE_ENCRYPT, 0, TEE_ERROR_NOT_SUPPORTED},
        {TEE_ALG_AES_GCM, TEE_MODE_ENCRYPT, 64, TEE_ERROR_NOT_SUPPORTED},
        {TEE_ALG_AES_GCM, TEE_MODE_ENCRYPT, 255, TEE_ERROR_NOT_SUPPORTED},
        {TEE_ALG_AES_GCM, TEE_MODE_ENCRYPT, 512, TEE_ERROR_NOT_SUPPORTED},
        {AES_CBC_NOPAD, TEE_MODE_ENCRYPT, 256, TEE_ERROR_NOT_SUPPORTED},
        {AES_CCM, TEE_MODE_ENCRYPT, 256, TEE_ERROR_NOT_SUPPORTED},
        {HMAC_SHA256, TEE_MODE_MAC, 256, TEE_ERROR_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.algorithm << " mode " << c.mode << " " << std::dec << c.max_key_size);
        // Starts as a value that is not null, so the check below fails if an error leaves the
        // caller's handle unwritten.
        auto op = reinterpret_cast<TEE_OperationHandle>(uintptr_t{0xbad});
        EXPECT_EQ(TEE_AllocateOperation(&op, c.algorithm, c.mode, c.max_key_size), c.expected);
        // Compares two conditions, so it works both ways: null after an error, and not null after
        // success.
        EXPECT_EQ(op == TEE_HANDLE_NULL, c.expected != TEE_SUCCESS);
        // Also reached with a null handle for the refused rows, where it must do nothing.
        TEE_FreeOperation(op);
    }
}

// Each case has two steps: the outer lambda prepares a state with calls that must succeed, and the
// inner one it returns makes the single call that must panic. A panic during preparation is thus
// not mistaken for the expected one.
TEST_F(AuthencTest, MisusePanicsTheTa)
{
    const Bytes key = unhex(K256), nonce = unhex(NONCE);
    Bytes buffer(64), tag(16);
    // Shared by the cases through reference captures. The calls write to both lengths, which is
    // why they are restored in the callback at the end.
    size_t len = buffer.size(), tag_len = tag.size();
    // Each case arranges its operation (outside the check), then returns the misuse.
    const Misuse cases[] = {
        {"a forged operation handle",
         [&] {
             return [&] {
                 TEE_AEInit(reinterpret_cast<TEE_OperationHandle>(uintptr_t{0x5eed}), nonce.data(), 12, 128,
                            0, 0);
             };
         }},
        {"a freed operation",
         [&] {
             TEE_OperationHandle op = gcm(TEE_MODE_ENCRYPT, key);
             TEE_FreeOperation(op);
             return [=] { TEE_AEInit(op, nonce.data(), 12, 128, 0, 0); };
         }},
        {"an object handle as an operation",
         [&] {
             // Both kinds of handle are opaque pointers to the caller, so the cast compiles. The
             // host has to tell a live object from an operation by itself; the next case tries the
             // other direction.
             TEE_ObjectHandle object = aes_key(key);
             return [=] { TEE_FreeOperation(reinterpret_cast<TEE_OperationHandle>(object)); };
         }},
        {"an operation handle as an object",
         [&] {
             TEE_OperationHandle op = gcm(TEE_MODE_ENCRYPT, key);
             return [=] { TEE_CloseObject(reinterpret_cast<TEE_ObjectHandle>(op)); };
         }},
        {"encrypting with a decrypt operation",
         [&] {
             TEE_OperationHandle op = gcm(TEE_MODE_DECRYPT, key);
             init(op, nonce, 16);
             // op is copied because it is a local of the outer lambda, which has returned by the
             // time this runs. The buffers belong to the test and can be captured by reference.
             return [&, op] {
                 TEE_AEEncryptFinal(op, buffer.data(), 16, buffer.data(), &len, tag.data(), &tag_len);
             };
         }},
        {"decrypting with an encrypt operation",
         [&] {
             TEE_OperationHandle op = gcm(TEE_MODE_ENCRYPT, key);
             init(op, nonce, 16);
             return
                 [&, op] { TEE_AEDecryptFinal(op, buffer.data(), 16, buffer.data(), &len, tag.data(), 16); };
         }},
        {"a final call without TEE_AEInit",
         [&] {
             TEE_OperationHandle op = gcm(TEE_MODE_ENCRYPT, key);
             return [&, op] {
                 TEE_AEEncryptFinal(op, buffer.data(), 16, buffer.data(), &len, tag.data(), &tag_len);
             };
         }},
        {"a second final call",
         [&] {
             TEE_OperationHandle op = gcm(TEE_MODE_ENCRYPT, key);
             init(op, nonce, 16);
             // A complete, valid message. It leaves the operation with its key but no active
             // message, so the second final call has nothing to finish.
             EXPECT_EQ(TEE_AEEncryptFinal(op, buffer.data(), 16, buffer.data(), &len, tag.data(), &tag_len),
                       TEE_SUCCESS);
             return [&, op] {
                 TEE_AEEncryptFinal(op, buffer.data(), 16, buffer.data(), &len, tag.data(), &tag_len);
             };
         }},
        {"an update without TEE_AEInit",
         [&] {
             TEE_OperationHandle op = gcm(TEE_MODE_DECRYPT, key);
             return [&, op] { TEE_AEUpdate(op, buffer.data(), 16, buffer.data(), &len); };
         }},
        {"AAD after the payload",
         [&] {
             TEE_OperationHandle op = gcm(TEE_MODE_ENCRYPT, key);
             init(op, nonce, 16);
             // The first payload byte closes the associated data, since GCM authenticates all of
             // it ahead of the ciphertext.
             EXPECT_EQ(TEE_AEUpdate(op, buffer.data(), 16, buffer.data(), &len), TEE_SUCCESS);
             return [&, op] { TEE_AEUpdateAAD(op, buffer.data(), 4); };
         }},
        {"AAD without TEE_AEInit",
         [&] {
             TEE_OperationHandle op = gcm(TEE_MODE_ENCRYPT, key);
             return [&, op] { TEE_AEUpdateAAD(op, buffer.data(), 4); };
         }},
        {"TEE_AEInit twice",
         [&] {
             TEE_OperationHandle op = gcm(TEE_MODE_ENCRYPT, key);
             init(op, nonce, 16);
             return [&, op] { TEE_AEInit(op, nonce.data(), 12, 128, 0, 0); };
         }},
        {"TEE_AEInit without a key",
         [&] {
             // Allocated directly because the gcm helper gives back an operation that already has
             // its key.
             TEE_OperationHandle op = TEE_HANDLE_NULL;
             EXPECT_EQ(TEE_AllocateOperation(&op, TEE_ALG_AES_GCM, TEE_MODE_ENCRYPT, 256), TEE_SUCCESS);
             return [&, op] { TEE_AEInit(op, nonce.data(), 12, 128, 0, 0); };
         }},
        {"TEE_AEInit after the key was cleared",
         [&] {
             TEE_OperationHandle op = gcm(TEE_MODE_ENCRYPT, key);
             // A null key object is the valid way to clear the key and returns success. The misuse
             // is starting a message afterwards.
             EXPECT_EQ(TEE_SetOperationKey(op, TEE_HANDLE_NULL), TEE_SUCCESS);
             return [&, op] { TEE_AEInit(op, nonce.data(), 12, 128, 0, 0); };
         }},
        {"an empty nonce",
         [&] {
             TEE_OperationHandle op = gcm(TEE_MODE_ENCRYPT, key);
             return [&, op] { TEE_AEInit(op, nonce.data(), 0, 128, 0, 0); };
         }},
        {"a null nonce",
         [&] {
             TEE_OperationHandle op = gcm(TEE_MODE_ENCRYPT, key);
             return [=] { TEE_AEInit(op, nullptr, 12, 128, 0, 0); };
         }},
        {"a key change mid-message",
         [&] {
             TEE_OperationHandle op = gcm(TEE_MODE_ENCRYPT, key);
             init(op, nonce, 16);
             // Holds the same key bytes, so the panic comes from the active message and not from
             // the key.
             TEE_ObjectHandle other = aes_key(key);
             return [=] { TEE_SetOperationKey(op, other); };
         }},
        {"a key larger than the operation",
         [&] {
             TEE_OperationHandle op = TEE_HANDLE_NULL;
             // The operation allows 128 bits and the key has 256. The key is valid in itself, and
             // just this limit is exceeded.
             EXPECT_EQ(TEE_AllocateOperation(&op, TEE_ALG_AES_GCM, TEE_MODE_ENCRYPT, 128), TEE_SUCCESS);
             TEE_ObjectHandle big = aes_key(key);
             return [=] { TEE_SetOperationKey(op, big); };
         }},
        {"an empty key object",
         [&] {
             TEE_OperationHandle op = TEE_HANDLE_NULL;
             EXPECT_EQ(TEE_AllocateOperation(&op, TEE_ALG_AES_GCM, TEE_MODE_ENCRYPT, 256), TEE_SUCCESS);
             TEE_ObjectHandle empty = TEE_HANDLE_NULL;
             // The object has the right type and size but was never filled, so it has no key value
             // to copy.
             EXPECT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 256, &empty), TEE_SUCCESS);
             return [=] { TEE_SetOperationKey(op, empty); };
         }},
        {"a data object as the key",
         [&] {
             TEE_OperationHandle op = TEE_HANDLE_NULL;
             EXPECT_EQ(TEE_AllocateOperation(&op, TEE_ALG_AES_GCM, TEE_MODE_ENCRYPT, 256), TEE_SUCCESS);
             TEE_ObjectHandle data = TEE_HANDLE_NULL;
             // Created without attributes, the object holds the 32 key bytes as plain stream data.
             // The right bytes in the wrong kind of object must not be accepted as a key.
             EXPECT_EQ(TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, "k", 1, TEE_DATA_FLAG_ACCESS_READ,
                                                  TEE_HANDLE_NULL, key.data(), key.size(), &data),
                       TEE_SUCCESS);
             return [=] { TEE_SetOperationKey(op, data); };
         }},
        {"no length to fill",
         [&] {
             TEE_OperationHandle op = gcm(TEE_MODE_ENCRYPT, key);
             init(op, nonce, 16);
             return [&, op] {
                 TEE_AEEncryptFinal(op, buffer.data(), 16, buffer.data(), nullptr, tag.data(), &tag_len);
             };
         }},
        {"a null source with a length",
         [&] {
             TEE_OperationHandle op = gcm(TEE_MODE_DECRYPT, key);
             init(op, nonce, 16);
             return [&, op] { TEE_AEDecryptFinal(op, nullptr, 16, buffer.data(), &len, tag.data(), 16); };
         }},
    };
    // Puts back the lengths that earlier calls changed. A successful 16-byte encryption leaves len
    // at 16, for example, and a case should fail for its own misuse and not for what an earlier
    // one left behind.
    expect_each_panics(cases, [&] {
        len = buffer.size();
        tag_len = tag.size();
    });
}

} // namespace
} // namespace tahost_test

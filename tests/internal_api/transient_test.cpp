// Transient AES key objects: allocation, population from a secret value, and their info.
#include "internal_api_fixture.h"

namespace tahost_test {
namespace {

using TransientTest = InstanceTest;

constexpr uint32_t HANDLE_FLAG_INITIALIZED = 0x00020000;

TEE_Result populate(TEE_ObjectHandle object, const Bytes& secret)
{
    TEE_Attribute attribute{};
    TEE_InitRefAttribute(&attribute, TEE_ATTR_SECRET_VALUE, secret.data(), secret.size());
    return TEE_PopulateTransientObject(object, &attribute, 1);
}

TEST_F(TransientTest, OnlyAesKeysOfAesSizes)
{
    constexpr uint32_t TYPE_DES = 0xA0000011;
    constexpr uint32_t TYPE_HMAC_SHA256 = 0xA0000004;
    const struct {
        uint32_t type, max_size;
        TEE_Result expected;
    } cases[] = {
        {TEE_TYPE_AES, 128, TEE_SUCCESS},
        {TEE_TYPE_AES, 192, TEE_SUCCESS},
        {TEE_TYPE_AES, 256, TEE_SUCCESS},
        {TEE_TYPE_AES, 0, TEE_ERROR_NOT_SUPPORTED},
        {TEE_TYPE_AES, 64, TEE_ERROR_NOT_SUPPORTED},
        {TEE_TYPE_AES, 129, TEE_ERROR_NOT_SUPPORTED},
        {TEE_TYPE_AES, 512, TEE_ERROR_NOT_SUPPORTED},
        {TEE_TYPE_DATA, 0, TEE_ERROR_NOT_SUPPORTED},
        {TYPE_DES, 64, TEE_ERROR_NOT_SUPPORTED},
        {TYPE_HMAC_SHA256, 256, TEE_ERROR_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.type << std::dec << " " << c.max_size);
        auto object = reinterpret_cast<TEE_ObjectHandle>(uintptr_t{0xbad});
        EXPECT_EQ(TEE_AllocateTransientObject(c.type, c.max_size, &object), c.expected);
        EXPECT_EQ(object == TEE_HANDLE_NULL, c.expected != TEE_SUCCESS);
        TEE_FreeTransientObject(object);
    }
}

TEST_F(TransientTest, SecretValueMustBeAnAesKeyThatFits)
{
    const struct {
        uint32_t max_size;
        size_t secret_size;
        TEE_Result expected;
    } cases[] = {
        {256, 16, TEE_SUCCESS},
        {256, 24, TEE_SUCCESS},
        {256, 32, TEE_SUCCESS},
        {128, 16, TEE_SUCCESS},
        {256, 0, TEE_ERROR_BAD_PARAMETERS},
        {256, 8, TEE_ERROR_BAD_PARAMETERS},
        {256, 20, TEE_ERROR_BAD_PARAMETERS},
        {192, 17, TEE_ERROR_BAD_PARAMETERS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.max_size << " " << c.secret_size);
        TEE_ObjectHandle object = TEE_HANDLE_NULL;
        ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, c.max_size, &object), TEE_SUCCESS);
        Bytes secret(c.secret_size, 0x5c);
        EXPECT_EQ(populate(object, secret), c.expected);

        TEE_ObjectInfo info{};
        ASSERT_EQ(TEE_GetObjectInfo1(object, &info), TEE_SUCCESS);
        EXPECT_EQ(info.objectType, TEE_TYPE_AES);
        EXPECT_EQ(info.maxObjectSize, c.max_size);
        if (c.expected == TEE_SUCCESS) {
            EXPECT_EQ(info.objectSize, c.secret_size * 8);
            EXPECT_EQ(info.handleFlags, HANDLE_FLAG_INITIALIZED);
        } else {
            // Refused: still empty, and still populatable.
            EXPECT_EQ(info.objectSize, 0u);
            EXPECT_EQ(info.handleFlags, 0u);
            EXPECT_EQ(populate(object, Bytes(16, 1)), TEE_SUCCESS);
        }
        TEE_CloseObject(object);
    }
}

TEST_F(TransientTest, MisusePanicsTheTa)
{
    constexpr uint32_t ATTR_RSA_MODULUS = 0xD0000130;
    constexpr uint32_t ATTR_DH_X_BITS = 0xF0001332; // a value attribute
    const Bytes key(32, 7);
    const Misuse cases[] = {
        {"a secret value larger than the object",
         [&] {
             TEE_ObjectHandle object = TEE_HANDLE_NULL;
             EXPECT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 128, &object), TEE_SUCCESS);
             return [&, object] { populate(object, key); };
         }},
        {"populating twice",
         [&] {
             TEE_ObjectHandle object = aes_key(key);
             return [&, object] { populate(object, key); };
         }},
        {"an attribute AES keys do not have",
         [&] {
             TEE_ObjectHandle object = TEE_HANDLE_NULL;
             EXPECT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 256, &object), TEE_SUCCESS);
             return [&, object] {
                 TEE_Attribute attribute{};
                 TEE_InitRefAttribute(&attribute, ATTR_RSA_MODULUS, key.data(), key.size());
                 TEE_PopulateTransientObject(object, &attribute, 1);
             };
         }},
        {"no secret value",
         [&] {
             TEE_ObjectHandle object = TEE_HANDLE_NULL;
             EXPECT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 256, &object), TEE_SUCCESS);
             return [=] { TEE_PopulateTransientObject(object, nullptr, 0); };
         }},
        {"the secret value twice",
         [&] {
             TEE_ObjectHandle object = TEE_HANDLE_NULL;
             EXPECT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 256, &object), TEE_SUCCESS);
             return [&, object] {
                 TEE_Attribute attributes[2]{};
                 TEE_InitRefAttribute(&attributes[0], TEE_ATTR_SECRET_VALUE, key.data(), 16);
                 TEE_InitRefAttribute(&attributes[1], TEE_ATTR_SECRET_VALUE, key.data(), 16);
                 TEE_PopulateTransientObject(object, attributes, 2);
             };
         }},
        {"a value attribute's ID for a buffer",
         [&] {
             return [&] {
                 TEE_Attribute attribute{};
                 TEE_InitRefAttribute(&attribute, ATTR_DH_X_BITS, key.data(), key.size());
             };
         }},
        {"populating a persistent object",
         [&] {
             TEE_ObjectHandle data = TEE_HANDLE_NULL;
             EXPECT_EQ(TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, "p", 1, 0, TEE_HANDLE_NULL, nullptr, 0,
                                                  &data),
                       TEE_SUCCESS);
             return [&, data] { populate(data, key); };
         }},
        {"freeing a persistent object as a transient one",
         [&] {
             TEE_ObjectHandle data = TEE_HANDLE_NULL;
             EXPECT_EQ(TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, "q", 1, 0, TEE_HANDLE_NULL, nullptr, 0,
                                                  &data),
                       TEE_SUCCESS);
             return [=] { TEE_FreeTransientObject(data); };
         }},
        {"a freed object",
         [&] {
             TEE_ObjectHandle object = aes_key(key);
             TEE_FreeTransientObject(object);
             return [=] {
                 TEE_ObjectInfo info{};
                 TEE_GetObjectInfo1(object, &info);
             };
         }},
        {"closing an object twice",
         [&] {
             TEE_ObjectHandle object = aes_key(key);
             TEE_CloseObject(object);
             return [=] { TEE_CloseObject(object); };
         }},
    };
    expect_each_panics(cases);
}

} // namespace
} // namespace tahost_test

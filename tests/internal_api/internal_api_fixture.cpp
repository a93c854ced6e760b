/*
 * Gives the tests a TA instance to call the API in, and the small conversions and handles they
 * share. The constructor goes from a temporary directory to a store, to an instance over that
 * store, and enters it on the current thread. The handle helpers call the API itself, so they act
 * on whichever instance the calling thread entered last. Failures are thrown where a store cannot
 * be opened and recorded as test failures elsewhere.
 */
#include "internal_api_fixture.h"

#include <cstdlib>
#include <stdexcept>

namespace tahost_test {

// Takes lower-case digits in pairs, high half first: "0aff" gives 0x0a, 0xff. Anything else among
// them, upper case included, throws.
Bytes unhex(std::string_view hex)
{
    auto digit = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        throw std::invalid_argument("not a hex digit");
    };
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
    return out;
}

Bytes bytes_of(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

std::shared_ptr<emu::internal_api::ObjectStore> open_store(const std::filesystem::path& state_dir,
                                                           const TEE_UUID& uuid,
                                                           emu::internal_api::ObjectStore::FileWriter writer,
                                                           std::span<const uint8_t, 32> hardware_key)
{
    auto store = emu::internal_api::ObjectStore::open(state_dir, hardware_key, uuid, std::move(writer));
    if (!store)
        throw std::runtime_error(store.error());
    return *store;
}

// Members are built in the order the class declares them, each from the one before, and destroyed
// in reverse: the instance is left before it ends, and the directory goes last.
InstanceTest::InstanceTest() : store_(open_store(state_.path())), instance_(store_), entered_(instance_)
{
}

TEE_ObjectHandle InstanceTest::aes_key(std::span<const uint8_t> key)
{
    TEE_ObjectHandle object = TEE_HANDLE_NULL;
    // 256 is the largest key size the object takes, so a 16-byte key fits as well. EXPECT is used
    // because an ASSERT cannot return from a function with a result.
    EXPECT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 256, &object), TEE_SUCCESS);
    TEE_Attribute secret{};
    TEE_InitRefAttribute(&secret, TEE_ATTR_SECRET_VALUE, key.data(), key.size());
    EXPECT_EQ(TEE_PopulateTransientObject(object, &secret, 1), TEE_SUCCESS);
    return object;
}

TEE_OperationHandle InstanceTest::gcm(uint32_t mode, std::span<const uint8_t> key)
{
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    EXPECT_EQ(TEE_AllocateOperation(&op, TEE_ALG_AES_GCM, mode, 256), TEE_SUCCESS);
    TEE_ObjectHandle object = aes_key(key);
    EXPECT_EQ(TEE_SetOperationKey(op, object), TEE_SUCCESS);
    TEE_FreeTransientObject(object); // the operation holds a copy
    return op;
}

void InstanceTest::expect_each_panics(std::span<const Misuse> misuses,
                                      const std::function<void()>& before_each)
{
    for (const Misuse& misuse : misuses) {
        SCOPED_TRACE(misuse.name);
        emu::internal_api::InstanceContext instance(store_);
        emu::internal_api::EnteredInstance entered(instance);
        // Runs after the new instance is entered, so handles it makes belong to the instance the
        // misuse runs in.
        if (before_each)
            before_each();
        // arrange() is evaluated before panic_of enters its try block. A panic during preparation
        // therefore escapes as an exception and is not taken for the expected one.
        auto code = panic_of(misuse.arrange());
        ASSERT_TRUE(code.has_value());
        EXPECT_NE(*code, TEE_SUCCESS);
    }
}

} // namespace tahost_test

// TEE_GenerateRandom, from the kernel's random source.
#include "api_support.h"
#include "openssl_crypto.h"

using namespace emu::internal_api;

extern "C" void TEE_GenerateRandom(void* randomBuffer, size_t randomBufferLen)
{
    current_instance(__func__);
    require_buffer(randomBuffer, randomBufferLen, "TEE_GenerateRandom into null");
    // There is no result to report a failure with, and the TA must not go on with bytes that
    // are not random.
    if (!fill_random({static_cast<uint8_t*>(randomBuffer), randomBufferLen}))
        panic(TEE_ERROR_GENERIC, "the random source failed");
}

// The sealing TA: seals data under a root key that never leaves it.
//
// Counters and the watermark. Every seal takes a fresh counter from one per-device sequence
// (1, 2, 3, ...) that survives restarts, crashes, rotate, zeroize and provision, so no counter
// is ever issued twice; 2^64-1 is never issued, and a seal at that point is refused.
//   accepted   - the last counter issued (0: none yet). After a restart it is the last counter
//                the TA may have issued before: the unused rest of a reserved block is skipped.
//   seal_floor - the watermark: the lowest counter still honoured. rotate raises it to the
//                next counter to be issued (voiding every earlier blob); zeroize sets it to 0.
// Unseal accepts a blob only if seal_floor <= counter <= accepted (and it is this device's
// and authentic); after rotate, seal_floor > accepted until the next seal.
//
// Storage: one authenticated, encrypted state file (state_file.h) in state_dir/sealing/,
// written crash-safely before any reply that depends on it. Result codes: result_codes.h.
#include "sealing_ta.h"

#include "big_endian.h"
#include "result_codes.h"
#include "sealing_session.h"
#include "selftest.h"

#include <sealing_ta_interface.h>

#include <exception>
#include <new>
#include <string_view>

namespace emu {
namespace sealing {
namespace {

using keystow::SealingTaCommand;

constexpr uint32_t NO_PARAMS = TEEC_PARAM_TYPES(TEEC_NONE, TEEC_NONE, TEEC_NONE, TEEC_NONE);
constexpr uint32_t OUTPUT_ONLY =
    TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
constexpr uint32_t INPUT_TO_OUTPUT =
    TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE);

constexpr uint8_t hex_value(char c)
{
    return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

// The contract's UUID text, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
constexpr TEEC_UUID uuid_from_contract(std::string_view text)
{
    uint8_t raw[16]{};
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '-')
            continue;
        raw[n / 2] = static_cast<uint8_t>(raw[n / 2] << 4 | hex_value(text[i]));
        ++n;
    }
    TEEC_UUID uuid{};
    uuid.timeLow = uint32_t{raw[0]} << 24 | uint32_t{raw[1]} << 16 | uint32_t{raw[2]} << 8 | raw[3];
    uuid.timeMid = static_cast<uint16_t>(raw[4] << 8 | raw[5]);
    uuid.timeHiAndVersion = static_cast<uint16_t>(raw[6] << 8 | raw[7]);
    for (size_t i = 0; i < 8; ++i)
        uuid.clockSeqAndNode[i] = raw[8 + i];
    return uuid;
}

constexpr TEEC_UUID SEALING_TA_UUID = uuid_from_contract(keystow::SEALING_TA_UUID);
static_assert(SEALING_TA_UUID.timeLow == 0x3f7a1c92 && SEALING_TA_UUID.clockSeqAndNode[7] == 0x31);

// An output slot must be exactly `needed` bytes. A smaller one is reported with the size it
// needs, as a client may retry with it; a larger one is refused, since the sizes are exact.
TEEC_Result check_output(TaParam& slot, size_t needed)
{
    if (slot.memory.size() < needed) {
        slot.size = needed;
        return RESULT_OUTPUT_TOO_SMALL;
    }
    if (slot.memory.size() > needed)
        return RESULT_BAD_PARAMETERS;
    return TEEC_SUCCESS;
}

class SealingSession final : public TrustedApp {
public:
    explicit SealingSession(std::shared_ptr<SealingStore> store) : store_(std::move(store)) {}

    TEEC_Result invoke(uint32_t command, uint32_t param_types, TaParams& params) override
    {
        for (TaParam& param : params)
            param.size = 0;
        try {
            return dispatch(command, param_types, params);
        } catch (const std::bad_alloc&) {
            return TEEC_ERROR_OUT_OF_MEMORY;
        }
    }

private:
    TEEC_Result dispatch(uint32_t command, uint32_t param_types, TaParams& params)
    {
        switch (static_cast<SealingTaCommand>(command)) {
        case SealingTaCommand::Info:
            return info(param_types, params[0]);
        case SealingTaCommand::Provision:
            return param_types == NO_PARAMS ? store_->provision() : RESULT_BAD_PARAMETERS;
        case SealingTaCommand::Seal:
            return seal(param_types, params[0], params[1]);
        case SealingTaCommand::Unseal:
            return unseal(param_types, params[0], params[1]);
        case SealingTaCommand::Rotate:
            return param_types == NO_PARAMS ? store_->rotate() : RESULT_BAD_PARAMETERS;
        case SealingTaCommand::Zeroize:
            return param_types == NO_PARAMS ? store_->zeroize() : RESULT_BAD_PARAMETERS;
        case SealingTaCommand::SelfTest:
            return selftest(param_types, params[0]);
        }
        return RESULT_UNKNOWN_COMMAND;
    }

    TEEC_Result info(uint32_t param_types, TaParam& reply)
    {
        if (param_types != OUTPUT_ONLY)
            return RESULT_BAD_PARAMETERS;
        if (auto r = check_output(reply, keystow::INFO_REPLY_SIZE); r != TEEC_SUCCESS)
            return r;
        TEEC_Result r = store_->info(reply.memory);
        reply.size = r == TEEC_SUCCESS ? reply.memory.size() : 0;
        return r;
    }

    TEEC_Result seal(uint32_t param_types, TaParam& plaintext, TaParam& blob)
    {
        if (param_types != INPUT_TO_OUTPUT)
            return RESULT_BAD_PARAMETERS;
        if (auto r = check_output(blob, plaintext.memory.size() + keystow::BLOB_OVERHEAD);
            r != TEEC_SUCCESS)
            return r;
        TEEC_Result r = store_->seal(plaintext.memory, blob.memory);
        blob.size = r == TEEC_SUCCESS ? blob.memory.size() : 0;
        return r;
    }

    TEEC_Result unseal(uint32_t param_types, TaParam& blob, TaParam& plaintext)
    {
        if (param_types != INPUT_TO_OUTPUT)
            return RESULT_BAD_PARAMETERS;
        if (blob.memory.size() < keystow::BLOB_OVERHEAD)
            return result_for(BlobError::Malformed);
        if (auto r = check_output(plaintext, blob.memory.size() - keystow::BLOB_OVERHEAD);
            r != TEEC_SUCCESS)
            return r;
        TEEC_Result r = store_->unseal(blob.memory, plaintext.memory);
        plaintext.size = r == TEEC_SUCCESS ? plaintext.memory.size() : 0;
        return r;
    }

    TEEC_Result selftest(uint32_t param_types, TaParam& reply)
    {
        if (param_types != OUTPUT_ONLY)
            return RESULT_BAD_PARAMETERS;
        if (auto r = check_output(reply, keystow::SELFTEST_REPLY_SIZE); r != TEEC_SUCCESS)
            return r;
        put_u64_be(std::span<uint8_t>(reply.memory).first<8>(), run_selftest());
        reply.size = reply.memory.size();
        return TEEC_SUCCESS;
    }

    std::shared_ptr<SealingStore> store_;
};

} // namespace

TaDescriptor sealing_descriptor(std::shared_ptr<SealingStore> store)
{
    TaDescriptor descriptor;
    descriptor.name = "sealing";
    descriptor.uuid = SEALING_TA_UUID;
    descriptor.open_session =
        [store = std::move(store)]() -> std::expected<std::unique_ptr<TrustedApp>, TEEC_Result> {
        try {
            return std::make_unique<SealingSession>(store);
        } catch (const std::bad_alloc&) {
            return std::unexpected(TEEC_ERROR_OUT_OF_MEMORY);
        }
    };
    return descriptor;
}

} // namespace sealing

std::expected<TaDescriptor, std::string> make_sealing_ta(const TaEnvironment& env)
{
    try {
        auto store = sealing::SealingStore::load(env);
        if (!store)
            return std::unexpected(store.error());
        return sealing::sealing_descriptor(std::move(*store));
    } catch (const std::exception& e) { // allocation, or a path the filesystem library refuses
        return std::unexpected(std::string("sealing TA: ") + e.what());
    }
}

} // namespace emu

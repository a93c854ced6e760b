// The sealing TA's unseal path fed arbitrary blobs: the C TA linked in and hosted in process
// as keystow-teed hosts it, on a private state directory. The device is the one
// fuzz/unseal_state describes (a state file of the release before the C TA, carried over as
// the daemon carries it over), so that the blobs of the corpus, sealed on that device,
// authenticate and the fuzzer starts from valid ones. A blob is refused with one of the TA's
// documented codes, or unseals to exactly its length less 52 when it carries this device's
// tag and counter range.
//
// KEYSTOW_FUZZ_WRITE_SEEDS=DIR writes seed blobs sealed on that device to DIR/blob-N instead
// (copied into the corpus by hand).
#include "fuzz_check.h"

#include <hosted_ta.h>
#include <internal_api/object_store.h>
#include <legacy_sealing_state.h>
#include <linked_ta.h>
#include <sealing_ta_interface.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t INPUT_TO_OUTPUT = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, 0, 0);
constexpr uint32_t OUTPUT_ONLY = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_OUTPUT, 0, 0, 0);

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Device {
    fs::path dir;
    std::unique_ptr<emu::TaDescriptor> ta;
    std::unique_ptr<emu::TaSession> session;
    std::array<uint8_t, 8> dev_tag{};

    Device()
    {
        char pattern[] = "/tmp/keystow-unseal-fuzz-XXXXXX";
        FUZZ_CHECK(::mkdtemp(pattern) != nullptr);
        dir = pattern;
        const char* seeds = std::getenv("KEYSTOW_FUZZ_WRITE_SEEDS");
        fs::create_directories(dir / "sealing");
        ::chmod((dir / "sealing").c_str(), 0700);
        fs::copy_file(UNSEAL_STATE_FILE, dir / "sealing" / "state");

        emu::TaEnvironment env;
        env.state_dir = dir;
        for (size_t i = 0; i < env.hardware_unique_key.size(); ++i)
            env.hardware_unique_key[i] = static_cast<uint8_t>(0xC0 + i); // a fixture's key, not a device's
        FUZZ_CHECK(emu::migration::migrate_legacy_sealing_state(env).has_value());
        auto entry = emu::ta_host::linked_ta();
        auto store =
            emu::internal_api::ObjectStore::open(env.state_dir, env.hardware_unique_key, entry.head.uuid);
        FUZZ_CHECK(store.has_value());
        ta = std::make_unique<emu::TaDescriptor>(
            emu::ta_host::host_ta("sealing", entry, nullptr, std::move(*store)));
        auto opened = ta->open_session();
        FUZZ_CHECK(opened.has_value() && *opened);
        session = std::move(*opened);

        emu::TaParams params{};
        (void)session->invoke(static_cast<uint32_t>(keystow::SealingTaCommand::Provision), 0, params);
        params[0].type = TEEC_MEMREF_TEMP_OUTPUT;
        params[0].memory.assign(32, 0);
        FUZZ_CHECK(session->invoke(static_cast<uint32_t>(keystow::SealingTaCommand::Info), OUTPUT_ONLY,
                                   params) == TEEC_SUCCESS);
        std::copy_n(params[0].memory.begin() + 4, 8, dev_tag.begin());
        if (seeds)
            write_seeds(seeds);
    }

    ~Device()
    {
        session.reset();
        ta.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    void write_seeds(const fs::path& out)
    {
        const std::string texts[] = {"", "x", "a secret", std::string(300, 'z')};
        int n = 0;
        for (const std::string& text : texts) {
            emu::TaParams params{};
            params[0].type = TEEC_MEMREF_TEMP_INPUT;
            params[0].memory.assign(text.begin(), text.end());
            params[1].type = TEEC_MEMREF_TEMP_OUTPUT;
            params[1].memory.assign(text.size() + keystow::BLOB_OVERHEAD, 0);
            FUZZ_CHECK(session->invoke(static_cast<uint32_t>(keystow::SealingTaCommand::Seal),
                                       INPUT_TO_OUTPUT, params) == TEEC_SUCCESS);
            write_bytes(out / ("blob-" + std::to_string(n++)), params[1].memory);
        }
        std::exit(0);
    }
};

Device& device()
{
    static Device instance;
    return instance;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    device();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Device& d = device();
    emu::TaParams params{};
    params[0].type = TEEC_MEMREF_TEMP_INPUT;
    params[0].memory.assign(data, data + size);
    params[1].type = TEEC_MEMREF_TEMP_OUTPUT;
    params[1].memory.assign(size >= keystow::BLOB_OVERHEAD ? size - keystow::BLOB_OVERHEAD : 0, 0);
    const TEEC_Result result =
        d.session->invoke(static_cast<uint32_t>(keystow::SealingTaCommand::Unseal), INPUT_TO_OUTPUT, params);
    switch (result) {
    case TEEC_SUCCESS:
        FUZZ_CHECK(size >= keystow::BLOB_OVERHEAD);
        FUZZ_CHECK(params[1].size == size - keystow::BLOB_OVERHEAD);
        FUZZ_CHECK(std::equal(d.dev_tag.begin(), d.dev_tag.end(), data + 8));
        break;
    case TEEC_ERROR_BAD_FORMAT:     // malformed
    case TEEC_ERROR_ACCESS_DENIED:  // another device's
    case TEEC_ERROR_ITEM_NOT_FOUND: // below the watermark
    case TEEC_ERROR_SECURITY:       // forged, or a counter never issued
        FUZZ_CHECK(params[1].size == 0);
        FUZZ_CHECK(
            std::all_of(params[1].memory.begin(), params[1].memory.end(), [](uint8_t b) { return b == 0; }));
        break;
    default:
        FUZZ_CHECK(!"an unseal result the TA does not document");
    }
    return 0;
}

// keystow-hostile-unseal FILE FILE.blob: unseals FILE.blob (sealed from FILE by keystow) as a
// hostile client would, through shared memory from TEEC_AllocateSharedMemory that a second
// thread watches or changes while the sealing TA runs:
//
//   flipped tag      the blob with its last tag byte flipped, a thread sampling the output the
//                    whole time: the TA must refuse (TEEC_ERROR_SECURITY) and no byte of the
//                    output may ever be nonzero, during the call or after it;
//   round trip       the intact blob: the exact plaintext;
//   input changed    the intact blob while a thread keeps flipping one ciphertext byte: the
//                    exact plaintext, or a refusal with the output all zero; nothing else.
//
// One line per case on standard output, the same on every run when all hold (exit 0); a case
// that fails says what was seen (exit 1). Usage and set-up errors: exit 2. Uses the TEE Client
// API alone, so the same program runs against the emulator and against OP-TEE.
#include <sealing_ta_protocol.h>
#include <tee_client_api.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr TEEC_UUID SEALING_UUID = SEALING_TA_UUID_INIT;
// Rounds of the input-changed case: each is one more chance for a flip to land between the
// TA's reads.
constexpr int CHANGE_ROUNDS = 4;

struct Failure {
    std::string text;
};

class Context {
public:
    Context() = default;
    ~Context()
    {
        if (open_)
            TEEC_FinalizeContext(&context_);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    TEEC_Result open()
    {
        TEEC_Result result = TEEC_InitializeContext(nullptr, &context_);
        open_ = result == TEEC_SUCCESS;
        return result;
    }
    TEEC_Context* get() { return &context_; }

private:
    TEEC_Context context_{};
    bool open_ = false;
};

// Declared after its context, so it closes first.
class Session {
public:
    Session() = default;
    ~Session()
    {
        if (open_)
            TEEC_CloseSession(&session_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    TEEC_Result open(Context& context)
    {
        uint32_t origin = 0;
        TEEC_Result result = TEEC_OpenSession(context.get(), &session_, &SEALING_UUID, TEEC_LOGIN_PUBLIC,
                                              nullptr, nullptr, &origin);
        open_ = result == TEEC_SUCCESS;
        return result;
    }
    TEEC_Session* get() { return &session_; }

private:
    TEEC_Session session_{};
    bool open_ = false;
};

class SharedMemory {
public:
    SharedMemory() = default;
    ~SharedMemory()
    {
        if (allocated_)
            TEEC_ReleaseSharedMemory(&memory_);
    }
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    TEEC_Result allocate(Context& context, size_t size, uint32_t flags)
    {
        memory_.size = size;
        memory_.flags = flags;
        TEEC_Result result = TEEC_AllocateSharedMemory(context.get(), &memory_);
        allocated_ = result == TEEC_SUCCESS;
        return result;
    }
    TEEC_SharedMemory* get() { return &memory_; }
    uint8_t* bytes() { return static_cast<uint8_t*>(memory_.buffer); }
    size_t size() const { return memory_.size; }

    // Reads and writes that another thread (or the TA) may race with.
    uint8_t load(size_t i) { return std::atomic_ref<uint8_t>(bytes()[i]).load(std::memory_order_relaxed); }
    void store(size_t i, uint8_t value)
    {
        std::atomic_ref<uint8_t>(bytes()[i]).store(value, std::memory_order_relaxed);
    }
    void fill(const Bytes& from)
    {
        for (size_t i = 0; i < size(); ++i)
            store(i, from.empty() ? 0 : from[i]);
    }

private:
    TEEC_SharedMemory memory_{};
    bool allocated_ = false;
};

struct Unsealed {
    TEEC_Result result = TEEC_ERROR_GENERIC;
    uint32_t origin = 0;
};

Unsealed unseal(Session& session, SharedMemory& blob, SharedMemory& plaintext)
{
    TEEC_Operation operation{};
    operation.paramTypes =
        TEEC_PARAM_TYPES(TEEC_MEMREF_PARTIAL_INPUT, TEEC_MEMREF_PARTIAL_OUTPUT, TEEC_NONE, TEEC_NONE);
    operation.params[0].memref.parent = blob.get();
    operation.params[0].memref.size = blob.size();
    operation.params[0].memref.offset = 0;
    operation.params[1].memref.parent = plaintext.get();
    operation.params[1].memref.size = plaintext.size();
    operation.params[1].memref.offset = 0;
    Unsealed unsealed;
    unsealed.result = TEEC_InvokeCommand(session.get(), SEALING_TA_CMD_UNSEAL, &operation, &unsealed.origin);
    return unsealed;
}

// Runs `during` on a second thread for as long as `call` runs (and at least once).
template <typename Call, typename During>
auto while_running(Call&& call, During&& during)
{
    std::atomic<bool> done{false};
    std::atomic<bool> started{false};
    std::thread other([&] {
        do {
            during();
            started.store(true);
        } while (!done.load());
    });
    while (!started.load())
        std::this_thread::yield();
    auto result = call();
    done.store(true);
    other.join();
    return result;
}

size_t nonzero_bytes(SharedMemory& memory)
{
    size_t count = 0;
    for (size_t i = 0; i < memory.size(); ++i)
        count += memory.load(i) != 0;
    return count;
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::optional<Failure> flipped_tag(Session& session, SharedMemory& blob, SharedMemory& out,
                                   const Bytes& plaintext, const Bytes& sealed)
{
    Bytes altered = sealed;
    altered.back() ^= 0x01;
    blob.fill(altered);
    out.fill({});
    size_t seen = 0;   // nonzero bytes met while sampling (each sweep counts anew)
    size_t leaked = 0; // ... of which equal to the plaintext at their position
    Unsealed unsealed = while_running([&] { return unseal(session, blob, out); },
                                      [&] {
                                          for (size_t i = 0; i < out.size(); ++i) {
                                              uint8_t b = out.load(i);
                                              if (b != 0) {
                                                  ++seen;
                                                  leaked += b == plaintext[i];
                                              }
                                          }
                                      });
    size_t after = nonzero_bytes(out);
    if (unsealed.result == TEEC_ERROR_SECURITY && seen == 0 && after == 0)
        return std::nullopt;
    return Failure{"result " + hex(unsealed.result) + " (origin " + std::to_string(unsealed.origin) + "), " +
                   std::to_string(seen) + " nonzero output bytes sampled during the call (" +
                   std::to_string(leaked) + " of them plaintext), " + std::to_string(after) +
                   " nonzero after it"};
}

std::optional<Failure> round_trip(Session& session, SharedMemory& blob, SharedMemory& out,
                                  const Bytes& plaintext, const Bytes& sealed)
{
    blob.fill(sealed);
    out.fill({});
    Unsealed unsealed = unseal(session, blob, out);
    size_t wrong = 0;
    for (size_t i = 0; i < out.size(); ++i)
        wrong += out.load(i) != plaintext[i];
    if (unsealed.result == TEEC_SUCCESS && wrong == 0)
        return std::nullopt;
    return Failure{"result " + hex(unsealed.result) + " (origin " + std::to_string(unsealed.origin) + "), " +
                   std::to_string(wrong) + " output bytes differ from the plaintext"};
}

std::optional<Failure> input_changed(Session& session, SharedMemory& blob, SharedMemory& out,
                                     const Bytes& plaintext, const Bytes& sealed)
{
    // A byte in the middle of the ciphertext.
    const size_t target = SEALING_TA_BLOB_HEADER_SIZE + SEALING_TA_BLOB_NONCE_SIZE + plaintext.size() / 2;
    for (int round = 0; round < CHANGE_ROUNDS; ++round) {
        blob.fill(sealed);
        out.fill({});
        Unsealed unsealed = while_running([&] { return unseal(session, blob, out); },
                                          [&] { blob.store(target, blob.load(target) ^ 0x01); });
        size_t wrong = 0;
        size_t nonzero = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            wrong += out.load(i) != plaintext[i];
            nonzero += out.load(i) != 0;
        }
        bool exact = unsealed.result == TEEC_SUCCESS && wrong == 0;
        bool refused = unsealed.result != TEEC_SUCCESS && nonzero == 0;
        if (!exact && !refused)
            return Failure{"round " + std::to_string(round + 1) + ": result " + hex(unsealed.result) +
                           " (origin " + std::to_string(unsealed.origin) + "), " + std::to_string(wrong) +
                           " output bytes differ from the plaintext, " + std::to_string(nonzero) +
                           " nonzero"};
    }
    return std::nullopt;
}

std::optional<Bytes> read_whole(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

int setup_error(const std::string& text)
{
    std::fprintf(stderr, "keystow-hostile-unseal: %s\n", text.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return setup_error("usage: keystow-hostile-unseal <file> <file.blob>");
    std::optional<Bytes> plaintext = read_whole(argv[1]);
    std::optional<Bytes> sealed = read_whole(argv[2]);
    if (!plaintext || !sealed)
        return setup_error(std::string("cannot read ") + (plaintext ? argv[2] : argv[1]));
    // The output needs a byte at least for anything to be watched in it.
    if (plaintext->empty() || sealed->size() != plaintext->size() + SEALING_TA_BLOB_OVERHEAD)
        return setup_error("the blob must be sealed from the file, and the file not empty");

    Context context;
    if (TEEC_Result r = context.open(); r != TEEC_SUCCESS)
        return setup_error("TEEC_InitializeContext: " + hex(r));
    Session session;
    if (TEEC_Result r = session.open(context); r != TEEC_SUCCESS)
        return setup_error("TEEC_OpenSession: " + hex(r));
    SharedMemory blob;
    SharedMemory out;
    if (TEEC_Result r = blob.allocate(context, sealed->size(), TEEC_MEM_INPUT); r != TEEC_SUCCESS)
        return setup_error("TEEC_AllocateSharedMemory: " + hex(r));
    if (TEEC_Result r = out.allocate(context, plaintext->size(), TEEC_MEM_OUTPUT); r != TEEC_SUCCESS)
        return setup_error("TEEC_AllocateSharedMemory: " + hex(r));

    struct Case {
        const char* name;
        const char* held;
        std::optional<Failure> (*run)(Session&, SharedMemory&, SharedMemory&, const Bytes&, const Bytes&);
    };
    const Case cases[] = {
        {"flipped tag", "refused, no plaintext seen", flipped_tag},
        {"shared memory round trip", "exact", round_trip},
        {"input changed during the call", "refused or exact, never other bytes", input_changed},
    };
    int status = 0;
    for (const Case& c : cases) {
        std::optional<Failure> failure = c.run(session, blob, out, *plaintext, *sealed);
        if (failure) {
            std::printf("hostile-unseal: %s: FAILED: %s\n", c.name, failure->text.c_str());
            status = 1;
        } else {
            std::printf("hostile-unseal: %s: %s\n", c.name, c.held);
        }
    }
    return std::fflush(stdout) == 0 ? status : 1;
}

// Unseal against a client that watches and changes its memory references during the call,
// as OP-TEE's shared memory lets it: no byte reaches the output before the tag has verified,
// and what the TA authenticated is what it decrypts. Both of the TA's ways with such memory:
// a private buffer for the whole plaintext, and two passes in chunks (a heap as small as
// OP-TEE gives the TA); and the emulator's own references, which no client reaches.
#include "sealing_ta_fixture.h"

#include <internal_api/host_hooks.h>

#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <set>
#include <span>

namespace sealing_test {
namespace {

using emu::internal_api::HostHooks;
using emu::internal_api::ScopedHostHooks;

// Large enough for the output to be a mapping of its own (ParamMemory::MAPPED_FROM), whose
// pages can be protected; not a whole number of the TA's chunks.
constexpr size_t PLAINTEXT_SIZE = (300 << 10) + 5;

// What the fault handler sees: plain globals, as a signal handler may only touch those.
struct Watch {
    uint8_t* begin = nullptr;
    size_t length = 0;
    volatile sig_atomic_t verified = 0;      // tags verified so far in this call
    volatile sig_atomic_t written = 0;       // the output has been written
    volatile sig_atomic_t verified_then = 0; // `verified` at the first write
};
Watch watch;

void on_fault(int, siginfo_t* info, void*)
{
    auto* at = static_cast<uint8_t*>(info->si_addr);
    if (!watch.begin || at < watch.begin || at >= watch.begin + watch.length) {
        // Not the watched buffer: a real crash, which the default action reports.
        ::signal(SIGSEGV, SIG_DFL);
        return;
    }
    if (!watch.written) {
        watch.written = 1;
        watch.verified_then = watch.verified;
    }
    // Let this write and every later one through: only the first one's moment matters.
    ::mprotect(watch.begin, watch.length, PROT_READ | PROT_WRITE);
}

// Makes `memory` read-only for its lifetime and records the first write into it.
class WriteWatch {
public:
    explicit WriteWatch(emu::ParamMemory& memory)
    {
        watch.verified = 0;
        watch.written = 0;
        watch.verified_then = 0;
        watch.begin = memory.data();
        watch.length = memory.size();
        struct sigaction action {};
        action.sa_sigaction = on_fault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGSEGV, &action, &previous_);
        protected_ = ::mprotect(watch.begin, watch.length, PROT_READ) == 0;
    }
    ~WriteWatch()
    {
        ::mprotect(watch.begin, watch.length, PROT_READ | PROT_WRITE);
        ::sigaction(SIGSEGV, &previous_, nullptr);
        watch.begin = nullptr;
    }
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    bool armed() const { return protected_; }

private:
    struct sigaction previous_ {};
    bool protected_ = false;
};

struct Path {
    const char* name;
    size_t heap_limit;
    int tag_checks; // how many times the TA checks the tag of a blob that verifies
};
const Path PATHS[] = {
    {"whole plaintext in TA memory", SIZE_MAX, 1},
    {"two passes in OP-TEE's heap", TA_DATA_SIZE, 2},
};

struct Watched {
    TEEC_Result result = TEEC_ERROR_GENERIC;
    Bytes output;
    uint64_t size = 0;
    bool armed = false;
    bool written = false;
    int verified_then = 0; // tags verified before the first write
    int tag_checks = 0;
};

class SharedMemoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ta = open_ta(environment(dir));
        ASSERT_TRUE(ta);
        ASSERT_EQ(ta->command(SealingTaCommand::Provision), TEEC_SUCCESS);
        plaintext.resize(PLAINTEXT_SIZE);
        for (size_t i = 0; i < plaintext.size(); ++i)
            plaintext[i] = static_cast<uint8_t>(i * 13 + 1); // never 0 where i is odd
        blob = ta->seal_ok(plaintext);
    }

    // Unseals `sealed` as on OP-TEE, with its references shared and its heap TA_DATA_SIZE,
    // counting the tag checks: 1 for one pass, 2 for two.
    Outcome unseal_in_optee_heap(const Bytes& sealed, int& tag_checks)
    {
        tag_checks = 0;
        HostHooks hooks;
        hooks.heap_limit = TA_DATA_SIZE;
        hooks.memrefs_shared = true;
        hooks.decrypt_final = [&](TEE_Result) { ++tag_checks; };
        ScopedHostHooks in_force(std::move(hooks));
        return ta->unseal(sealed);
    }

    // Unseals `input` on `path` with the output watched; `on_verified` runs inside the call
    // each time a tag verifies, with the input's bytes as the TA sees them.
    Watched unseal_watched(const Path& path, const Bytes& input,
                           std::function<void(std::span<uint8_t>)> on_verified = {})
    {
        emu::TaParams params{};
        params[0].type = TEEC_MEMREF_TEMP_INPUT;
        params[0].memory = input;
        params[1].type = TEEC_MEMREF_TEMP_OUTPUT;
        params[1].memory.assign(input.size() - SEALING_TA_BLOB_OVERHEAD, 0);
        Watched watched;
        HostHooks hooks;
        hooks.heap_limit = path.heap_limit;
        hooks.memrefs_shared = true;
        hooks.decrypt_final = [&](TEE_Result result) {
            ++watched.tag_checks;
            if (result != TEE_SUCCESS)
                return;
            watch.verified = watch.verified + 1;
            if (on_verified)
                on_verified(params[0].memory.bytes());
        };
        ScopedHostHooks in_force(std::move(hooks));
        {
            WriteWatch write_watch(params[1].memory);
            watched.armed = write_watch.armed();
            watched.result =
                ta->invoke(static_cast<uint32_t>(SealingTaCommand::Unseal), INPUT_TO_OUTPUT, params);
            watched.written = watch.written;
            watched.verified_then = watch.verified_then;
        }
        watched.output = params[1].memory;
        watched.size = params[1].size;
        return watched;
    }

    TempDir dir;
    std::unique_ptr<Session> ta;
    Bytes plaintext;
    Bytes blob;
};

TEST_F(SharedMemoryTest, IntactBlobReachesTheOutputOnlyAfterItsTagVerified)
{
    for (const Path& path : PATHS) {
        SCOPED_TRACE(path.name);
        Watched w = unseal_watched(path, blob);
        ASSERT_TRUE(w.armed);
        ASSERT_EQ(w.result, TEEC_SUCCESS);
        EXPECT_EQ(w.output, plaintext);
        EXPECT_EQ(w.size, plaintext.size());
        EXPECT_EQ(w.tag_checks, path.tag_checks);
        EXPECT_TRUE(w.written);
        EXPECT_GE(w.verified_then, 1) << "output written before the tag verified";
    }
}

TEST_F(SharedMemoryTest, RefusedBlobWritesNothing)
{
    static const struct {
        const char* name;
        size_t offset; // from the end of the blob
    } changes[] = {
        {"last tag byte", 1},
        {"first ciphertext byte", PLAINTEXT_SIZE + SEALING_TA_BLOB_TAG_SIZE},
        {"last ciphertext byte", SEALING_TA_BLOB_TAG_SIZE + 1},
    };
    for (const Path& path : PATHS) {
        for (const auto& change : changes) {
            SCOPED_TRACE(std::string(path.name) + ", " + change.name);
            Bytes altered = blob;
            altered[altered.size() - change.offset] ^= 0x80;
            Watched w = unseal_watched(path, altered);
            ASSERT_TRUE(w.armed);
            EXPECT_EQ(w.result, TEEC_ERROR_SECURITY);
            EXPECT_FALSE(w.written) << "a refused blob wrote into the output";
            EXPECT_EQ(w.output, Bytes(plaintext.size(), 0));
            EXPECT_EQ(w.size, 0u);
            EXPECT_EQ(w.tag_checks, 1); // refused at the first check, on either path
        }
    }
}

// The client changes a ciphertext byte once the TA has verified the tag: a TA that read the
// input again would decrypt bytes it never authenticated.
TEST_F(SharedMemoryTest, InputChangedAfterVerificationNeverYieldsOtherBytes)
{
    static const struct {
        const Path& path;
        TEEC_Result result;
        bool exact; // else the output is all zero
    } cases[] = {
        // Read once, into the TA's memory: the change comes too late to matter.
        {PATHS[0], TEEC_SUCCESS, true},
        // The second pass reads it again and its tag check refuses the change.
        {PATHS[1], TEEC_ERROR_SECURITY, false},
    };
    const size_t target = SEALING_TA_BLOB_HEADER_SIZE + SEALING_TA_BLOB_NONCE_SIZE + PLAINTEXT_SIZE / 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.name);
        bool changed = false;
        Watched w = unseal_watched(c.path, blob, [&](std::span<uint8_t> input) {
            if (!changed)
                input[target] ^= 0x01;
            changed = true;
        });
        ASSERT_TRUE(changed);
        EXPECT_EQ(w.result, c.result);
        EXPECT_EQ(w.output, c.exact ? plaintext : Bytes(plaintext.size(), 0));
        EXPECT_GE(w.verified_then, 1) << "output written before the tag verified";
    }
}

// Where OP-TEE's heap holds the whole plaintext, one pass does.
TEST_F(SharedMemoryTest, SmallBlobTakesOnePassInOpTeeHeap)
{
    Bytes small(1000, 0x5a);
    int tag_checks = 0;
    Outcome opened = unseal_in_optee_heap(ta->seal_ok(small), tag_checks);
    EXPECT_EQ(opened.result, TEEC_SUCCESS);
    EXPECT_EQ(opened.bytes, small);
    EXPECT_EQ(tag_checks, 1);
}

// Around the largest plaintext the heap holds whole, every size unseals, on one path or the
// other: the buffer for the whole plaintext must not leave the heap too short for the
// operations (which OP-TEE, and here the limited heap, takes from it too).
TEST_F(SharedMemoryTest, PlaintextsAroundWhatTheHeapHoldsUnsealOnOnePathOrTheOther)
{
    std::set<int> paths_seen;
    for (size_t n = TA_DATA_SIZE - (24 << 10); n <= TA_DATA_SIZE; n += 8) {
        Bytes data(n, static_cast<uint8_t>(n));
        int tag_checks = 0;
        Outcome opened = unseal_in_optee_heap(ta->seal_ok(data), tag_checks);
        ASSERT_EQ(opened.result, TEEC_SUCCESS) << n << " bytes";
        ASSERT_EQ(opened.bytes, data) << n << " bytes";
        paths_seen.insert(tag_checks);
    }
    EXPECT_EQ(paths_seen, (std::set<int>{1, 2})) << "the sizes do not span both paths";
}

// References the TEE says no client reaches (the emulator's copies) need no private buffer:
// with a heap too small for one chunk, those unseal and shared ones cannot.
TEST_F(SharedMemoryTest, ReferencesNoClientReachesAreDecryptedStraightIntoTheOutput)
{
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "the TEE's own");
        HostHooks hooks;
        hooks.heap_limit = 1024;
        hooks.memrefs_shared = shared;
        ScopedHostHooks in_force(std::move(hooks));
        Outcome opened = ta->unseal(blob);
        EXPECT_EQ(opened.result, shared ? TEEC_ERROR_OUT_OF_MEMORY : TEEC_SUCCESS);
        EXPECT_EQ(opened.bytes, shared ? Bytes(plaintext.size(), 0) : plaintext);
    }
}

} // namespace
} // namespace sealing_test

// The TEE Client API library against a daemon in this process that hosts a test TA: how
// operations are checked, copied in and written back, as a TEE driver does.
#include "emulator_fixtures.h"
#include <base/uuid_text.h>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <sstream>
#include <thread>

namespace {

using namespace emutest;

// Result and origin are compared as a pair, so a success counts only when the answer came from the
// TA itself.
constexpr ResultAndOrigin SUCCESS_FROM_TA{TEEC_SUCCESS, TEEC_ORIGIN_TRUSTED_APP};
// The API origin shows that the client library refused the call itself, before anything went to
// the daemon.
constexpr ResultAndOrigin BAD_PARAMETERS{TEEC_ERROR_BAD_PARAMETERS, TEEC_ORIGIN_API};

// Members are built in declaration order and destroyed in reverse: the daemon must exist before
// the context connects, and the session must end before its context and the daemon go. GoogleTest
// makes a new fixture for each test, so a session killed or a trace written by one test does not
// show in another.
class ClientApi : public ::testing::Test {
protected:
    InProcessWorld world;
    ClientContext context;
    ClientSession echo{context, echo_uuid()};

    // The members connect while the fixture is constructed, but their results are checked here,
    // because a fatal assertion in SetUp keeps the test body from running on a dead context or
    // session.
    void SetUp() override
    {
        ASSERT_EQ(context.result, TEEC_SUCCESS);
        ASSERT_EQ(echo.result, TEEC_SUCCESS);
        EXPECT_EQ(echo.origin, uint32_t{TEEC_ORIGIN_TEE});
    }
};

TEST_F(ClientApi, TemporaryReferencesAreCopiedInAndSizesWrittenBack)
{
    std::string input = "sealed secrets";
    // The '#' fill makes untouched bytes recognisable later.
    char output[32];
    std::memset(output, '#', sizeof output);
    TEEC_Operation op = operation_of(
        TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_VALUE_OUTPUT, TEEC_NONE));
    op.params[0].tmpref = {input.data(), input.size()};
    op.params[1].tmpref = {output, sizeof output};
    EXPECT_EQ(invoke(echo, CMD_ECHO, &op), SUCCESS_FROM_TA);
    EXPECT_EQ(op.params[1].tmpref.size, input.size()) << "the TA's reported size comes back";
    EXPECT_EQ(std::string(output, input.size()), input);
    EXPECT_EQ(op.params[2].value.a, op.paramTypes) << "the TA sees the temporary types";

    // Too small: SHORT_BUFFER from the TA, the size it needs, and only what fits is copied.
    std::memset(output, '#', sizeof output);
    // The size has to be set again before each call, because the previous one overwrote it. Here 4
    // goes in and 14 comes back, the length of the whole input, while bytes 0 to 3 receive "seal".
    op.params[1].tmpref = {output, 4};
    EXPECT_EQ(invoke(echo, CMD_ECHO, &op),
              (ResultAndOrigin{TEEC_ERROR_SHORT_BUFFER, TEEC_ORIGIN_TRUSTED_APP}));
    EXPECT_EQ(op.params[1].tmpref.size, input.size());
    EXPECT_EQ(std::string(output, 4), "seal");
    EXPECT_EQ(output[4], '#') << "nothing written past the client's size";

    // A NULL buffer of size 0 asks for the size.
    op.params[1].tmpref = {nullptr, 0};
    EXPECT_EQ(invoke(echo, CMD_ECHO, &op),
              (ResultAndOrigin{TEEC_ERROR_SHORT_BUFFER, TEEC_ORIGIN_TRUSTED_APP}));
    // The size is written back although the call failed, which is what lets a client ask first and
    // allocate afterwards.
    EXPECT_EQ(op.params[1].tmpref.size, input.size());
}

TEST_F(ClientApi, OnlyOutputValuesAreWrittenBack)
{
    TEEC_Operation op =
        operation_of(TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_VALUE_OUTPUT, TEEC_VALUE_INOUT, TEEC_NONE));
    op.params[0].value = {10, 20};
    op.params[1].value = {30, 40};
    op.params[2].value = {50, 60};
    EXPECT_EQ(invoke(echo, CMD_VALUES, &op), SUCCESS_FROM_TA);
    EXPECT_EQ(op.params[0].value.a, 10u);
    EXPECT_EQ(op.params[0].value.b, 20u);
    // An output value's input is not sent: the TA saw zeros.
    EXPECT_EQ(op.params[1].value.a, 1u);
    // The numbers fit a becoming 2a+1 and b becoming b+1: 50 and 60 give 101 and 61, and zeros
    // give 1 and 1. Had 30 and 40 been sent, this slot would hold 61 and 41.
    EXPECT_EQ(op.params[1].value.b, 1u);
    EXPECT_EQ(op.params[2].value.a, 101u);
    EXPECT_EQ(op.params[2].value.b, 61u);
}

TEST_F(ClientApi, MalformedOperationsNeverReachTheTa)
{
    uint8_t bytes[16] = {};
    // Really registered, and for input only, so that the partial output and inout cases below fail
    // on direction alone: their 4 bytes at offset 0 lie well inside the block.
    TEEC_SharedMemory input_only{bytes, sizeof bytes, TEEC_MEM_INPUT, nullptr};
    ASSERT_EQ(TEEC_RegisterSharedMemory(&context.ctx, &input_only), TEEC_SUCCESS);
    // Same buffer, size and flags as the block above; the missing registration call is the one
    // difference.
    TEEC_SharedMemory unregistered{bytes, sizeof bytes, TEEC_MEM_INPUT, nullptr};

    struct Case {
        const char* name;
        uint32_t type;
        TEEC_Parameter param;
    };
    auto partial = [&](TEEC_SharedMemory* parent, size_t size, size_t offset) {
        TEEC_Parameter p{};
        p.memref = {parent, size, offset};
        return p;
    };
    TEEC_Parameter null_buffer{};
    null_buffer.tmpref = {nullptr, 1};
    // The parent has 16 bytes. Size 8 at offset 9 ends at 17; size 0 at offset 17 is empty but
    // starts outside; SIZE_MAX plus 1 wraps to 0, which a plain check of offset + size against 16
    // would let through. Types 4, 8 and 0xB lie in the gaps between the types the API defines.
    const Case cases[] = {
        {"type 4", 4, {}},
        {"type 8", 8, {}},
        {"type 0xB", 0xB, {}},
        {"NULL buffer with a size", TEEC_MEMREF_TEMP_INPUT, null_buffer},
        {"partial past its parent", TEEC_MEMREF_PARTIAL_INPUT, partial(&input_only, 8, 9)},
        {"partial offset past its parent", TEEC_MEMREF_PARTIAL_INPUT, partial(&input_only, 0, 17)},
        {"partial size overflowing", TEEC_MEMREF_PARTIAL_INPUT, partial(&input_only, SIZE_MAX, 1)},
        {"partial output of an input-only block", TEEC_MEMREF_PARTIAL_OUTPUT, partial(&input_only, 4, 0)},
        {"partial inout of an input-only block", TEEC_MEMREF_PARTIAL_INOUT, partial(&input_only, 4, 0)},
        {"whole without parent", TEEC_MEMREF_WHOLE, partial(nullptr, 0, 0)},
        {"whole of unregistered memory", TEEC_MEMREF_WHOLE, partial(&unregistered, 0, 0)},
    };
    // The TA's own call counter is the proof that nothing arrived: the error code alone would not
    // show it.
    int before = echo_invocations.load();
    for (const Case& c : cases) {
        // The bad parameter sits in the second slot, after a TEEC_NONE, so checking just the first
        // slot would not be enough.
        TEEC_Operation op = operation_of(TEEC_PARAM_TYPES(TEEC_NONE, c.type, TEEC_NONE, TEEC_NONE));
        op.params[1] = c.param;
        EXPECT_EQ(invoke(echo, CMD_ECHO, &op), BAD_PARAMETERS) << c.name;
    }
    // Four types of 4 bits each fill bits 0 to 15, so bit 16 belongs to no parameter.
    TEEC_Operation high_bits = operation_of(1u << 16);
    EXPECT_EQ(invoke(echo, CMD_ECHO, &high_bits), BAD_PARAMETERS);
    EXPECT_EQ(echo_invocations.load(), before);
    TEEC_ReleaseSharedMemory(&input_only);

    // The session is still good afterwards.
    TEEC_Operation fine = operation_of(0);
    EXPECT_EQ(invoke(echo, CMD_VALUES, &fine), SUCCESS_FROM_TA);
}

TEST_F(ClientApi, BuffersBeyondTheFrameCapAreExcessData)
{
    // Address space only: never touched, because the size is refused first.
    size_t huge = size_t{300} << 20;
    void* region = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    TEEC_Operation op =
        operation_of(TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_NONE, TEEC_NONE, TEEC_NONE));
    op.params[0].tmpref = {region, huge};
    int before = echo_invocations.load();
    EXPECT_EQ(invoke(echo, CMD_ECHO, &op), (ResultAndOrigin{TEEC_ERROR_EXCESS_DATA, TEEC_ORIGIN_API}));

    // Two references that only together exceed it.
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE);
    // 150 MiB each way makes 300 MiB, so the output's size counts towards the cap as well as the
    // input's. Both may name the same read-only region since neither is read or written.
    op.params[0].tmpref = {region, size_t{150} << 20};
    op.params[1].tmpref = {region, size_t{150} << 20};
    EXPECT_EQ(invoke(echo, CMD_ECHO, &op), (ResultAndOrigin{TEEC_ERROR_EXCESS_DATA, TEEC_ORIGIN_API}));
    EXPECT_EQ(echo_invocations.load(), before);
    ::munmap(region, huge);
}

TEST_F(ClientApi, SharedMemoryTravelsLikeTemporaryMemory)
{
    TEEC_SharedMemory in{nullptr, 8, TEEC_MEM_INPUT, nullptr};
    ASSERT_EQ(TEEC_AllocateSharedMemory(&context.ctx, &in), TEEC_SUCCESS);
    ASSERT_NE(in.buffer, nullptr);
    std::memcpy(in.buffer, "ABCDEFGH", 8);

    uint8_t out_bytes[12];
    std::memset(out_bytes, '.', sizeof out_bytes);
    // Both directions are needed: the block serves first as a partial output and later, as a
    // whole, for input and output.
    TEEC_SharedMemory out{out_bytes, sizeof out_bytes, TEEC_MEM_OUTPUT | TEEC_MEM_INPUT, nullptr};
    ASSERT_EQ(TEEC_RegisterSharedMemory(&context.ctx, &out), TEEC_SUCCESS);

    // Whole input block to a partial output at offset 2.
    TEEC_Operation op = operation_of(
        TEEC_PARAM_TYPES(TEEC_MEMREF_WHOLE, TEEC_MEMREF_PARTIAL_OUTPUT, TEEC_VALUE_OUTPUT, TEEC_NONE));
    op.params[0].memref = {&in, 0, 0};
    // Nine bytes from offset 2, one more than the TA fills: bytes 2 to 9 take the text, byte 10
    // stays '.' and the size drops from 9 to 8.
    op.params[1].memref = {&out, 9, 2};
    EXPECT_EQ(invoke(echo, CMD_ECHO, &op), SUCCESS_FROM_TA);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out_bytes), 12), "..ABCDEFGH..");
    EXPECT_EQ(op.params[1].memref.size, 8u);
    EXPECT_EQ(op.params[2].value.a,
              TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_VALUE_OUTPUT, TEEC_NONE))
        << "the TA sees registered memory as temporary references of the block's direction";

    // A partial input at an offset, into the whole of an input/output block.
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_PARTIAL_INPUT, TEEC_MEMREF_WHOLE, TEEC_NONE, TEEC_NONE);
    // Three bytes from offset 5 of "ABCDEFGH" are "FGH".
    op.params[0].memref = {&in, 3, 5};
    op.params[1].memref = {&out, 0, 0};
    EXPECT_EQ(invoke(echo, CMD_ECHO, &op), SUCCESS_FROM_TA);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out_bytes), 3), "FGH");
    // For a whole block the size passed in was 0; the block's own 12 bytes were the room, and the
    // size used is still reported here.
    EXPECT_EQ(op.params[1].memref.size, 3u);

    TEEC_ReleaseSharedMemory(&in);
    EXPECT_EQ(in.buffer, nullptr);
    EXPECT_EQ(in.size, 0u);
    TEEC_ReleaseSharedMemory(&out);
    EXPECT_EQ(out.buffer, out_bytes) << "registered memory stays the caller's";

    TEEC_SharedMemory bad_flags{out_bytes, 4, 0, nullptr};
    EXPECT_EQ(TEEC_RegisterSharedMemory(&context.ctx, &bad_flags), TEEC_ERROR_BAD_PARAMETERS);
    TEEC_SharedMemory null_buffer{nullptr, 4, TEEC_MEM_INPUT, nullptr};
    EXPECT_EQ(TEEC_RegisterSharedMemory(&context.ctx, &null_buffer), TEEC_ERROR_BAD_PARAMETERS);
    TEEC_SharedMemory too_big{nullptr, size_t{TEEC_CONFIG_SHAREDMEM_MAX_SIZE} + 1, TEEC_MEM_INPUT, nullptr};
    EXPECT_EQ(TEEC_AllocateSharedMemory(&context.ctx, &too_big), TEEC_ERROR_OUT_OF_MEMORY);
}

TEST_F(ClientApi, SessionsAndLoginsTheLibraryRefuses)
{
    TEEC_Session session{};
    uint32_t origin = 0;
    TEEC_UUID uuid = echo_uuid();
    // The origin starts at 0, which is no valid origin, so the check below proves that the library
    // set it.
    EXPECT_EQ(TEEC_OpenSession(&context.ctx, &session, &uuid, TEEC_LOGIN_USER, nullptr, nullptr, &origin),
              TEEC_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(origin, uint32_t{TEEC_ORIGIN_API});
    TEEC_UUID unknown = *base::parse_uuid_as<TEEC_UUID>("12345678-1234-1234-1234-123456789abc");
    // Unlike the login refused above, this request gets as far as the daemon, as the TEE origin
    // shows.
    EXPECT_EQ(
        TEEC_OpenSession(&context.ctx, &session, &unknown, TEEC_LOGIN_PUBLIC, nullptr, nullptr, &origin),
        TEEC_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(origin, uint32_t{TEEC_ORIGIN_TEE});
    // A null origin pointer must be tolerated on the failure path too.
    EXPECT_EQ(TEEC_OpenSession(&context.ctx, &session, nullptr, TEEC_LOGIN_PUBLIC, nullptr, nullptr, nullptr),
              TEEC_ERROR_BAD_PARAMETERS);
    TEEC_Context unnamed{};
    EXPECT_EQ(TEEC_InitializeContext("some other TEE", &unnamed), TEEC_ERROR_ITEM_NOT_FOUND);
}

TEST_F(ClientApi, AnExceptionInTheTaKillsOnlyItsSession)
{
    // A second session of the same TA on the same context, the control that must outlive the
    // first.
    ClientSession other(context, echo_uuid());
    ASSERT_EQ(other.result, TEEC_SUCCESS);
    constexpr ResultAndOrigin DEAD{TEEC_ERROR_TARGET_DEAD, TEEC_ORIGIN_TEE};
    EXPECT_EQ(invoke(echo, CMD_THROW, nullptr), DEAD);
    EXPECT_EQ(invoke(echo, CMD_VALUES, nullptr), DEAD) << "and every later call on the session";
    EXPECT_EQ(invoke(other, CMD_VALUES, nullptr), SUCCESS_FROM_TA);
}

TEST_F(ClientApi, ThreadsShareOneContextWithSessionsOfTheirOwn)
{
    constexpr int THREAD_COUNT = 6;
    constexpr int CALLS = 40;
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized; each thread touches just its own element,
    // so no lock is needed.
    std::vector<int> failures(THREAD_COUNT, 0);
    for (int t = 0; t < THREAD_COUNT; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the rest is
        // captured by reference and outlives the threads, which are joined before the test ends.
        threads.emplace_back([&, t] {
            ClientSession session(context, echo_uuid());
            if (session.result != TEEC_SUCCESS) {
                failures[t] = CALLS;
                return;
            }
            for (int call = 0; call < CALLS; ++call) {
                // Thread and call number make each text unique, so an answer delivered to the
                // wrong session or call would show up as a mismatch.
                std::string input = "thread " + std::to_string(t) + " call " + std::to_string(call);
                std::string output(64, '\0');
                TEEC_Operation op = operation_of(
                    TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE));
                op.params[0].tmpref = {input.data(), input.size()};
                op.params[1].tmpref = {output.data(), output.size()};
                if (invoke(session, CMD_ECHO, &op) != SUCCESS_FROM_TA ||
                    output.substr(0, input.size()) != input)
                    ++failures[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(THREAD_COUNT, 0));
}

TEST_F(ClientApi, EveryCallIsTraced)
{
    std::string input = "abc";
    char output[8];
    TEEC_Operation op =
        operation_of(TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE));
    op.params[0].tmpref = {input.data(), input.size()};
    op.params[1].tmpref = {output, sizeof output};
    uint8_t block[5] = {};
    TEEC_SharedMemory shm{block, sizeof block, TEEC_MEM_INPUT, nullptr};
    ASSERT_EQ(TEEC_RegisterSharedMemory(&context.ctx, &shm), TEEC_SUCCESS);
    TEEC_RequestCancellation(&op);
    // Called directly instead of through the helper in order to pass a null origin; the trace
    // records the origin all the same.
    EXPECT_EQ(TEEC_InvokeCommand(&echo.session, CMD_ECHO, &op, nullptr), TEEC_SUCCESS)
        << "returnOrigin may be NULL";
    TEEC_ReleaseSharedMemory(&shm);

    std::vector<std::string> lines;
    std::istringstream trace(testsupport::read_file(world.trace_path()));
    for (std::string line; std::getline(trace, line);)
        lines.push_back(line);
    // The first two lines come from the fixture, and no closing lines appear because session and
    // context are still open. Types 0x0065 is temporary input (5) in the lowest four bits and
    // temporary output (6) in the next. Sizes are those passed in: 8 for the output, not the 3
    // bytes echoed.
    const std::vector<std::string> expected{
        "TEEC_InitializeContext result=0x00000000",
        "TEEC_OpenSession uuid=e0e0e0e0-0000-4000-8000-00000000ec40 login=0 result=0x00000000 origin=0x3",
        "TEEC_RegisterSharedMemory size=5 flags=0x1 result=0x00000000",
        "TEEC_RequestCancellation",
        "TEEC_InvokeCommand cmd=0x1 types=0x0065 sizes=3,8,0,0 result=0x00000000 origin=0x4",
        "TEEC_ReleaseSharedMemory",
    };
    EXPECT_EQ(lines, expected);
}

} // namespace

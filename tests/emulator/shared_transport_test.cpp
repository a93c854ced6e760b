// The shared transport of protocol version 2: large memory references cross as memfds handed
// over beside the frame, and the daemon takes only shared memory of the announced size.
#include "client/operation_codec.h"
#include "emulator_fixtures.h"
#include "invoke_codec.h"
#include "protocol/shared_memory.h"
#include "protocol/socket_reader.h"
#include "protocol/wire_messages.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace {

using namespace emutest;
using namespace emu::wire;

// Follows memory references over both transports, from the whole path down to single frames. The
// first test sends sizes around the threshold through library and daemon and compares the echoed
// bytes. A scripted listener then records how the library sends an Invoke under each protocol
// version, and decode_shared feeds hand-built frames with chosen descriptors to the daemon's
// decoder over a socket pair. The last test speaks the protocol by hand to a running daemon,
// because it needs a frame carrying a descriptor that no parameter mentions.
constexpr Answer kOk{TEEC_SUCCESS, TEEC_ORIGIN_TRUSTED_APP};

std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    // The first term repeats every 256 bytes; the second breaks that cycle, so data copied from
    // the wrong offset is noticed. Byte 0 is 0, but byte 256 is 0 + 256 / 251 = 1.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 131 + i / 251);
    return bytes;
}

TEST(SharedTransport, LargeReferencesRoundTripAndSmallOnesStayInline)
{
    InProcessWorld world;
    ClientContext context;
    ClientSession echo(context, echo_uuid());
    ASSERT_EQ(echo.result, TEEC_SUCCESS);
    // One byte below the threshold, exactly on it, and 3 MiB + 5 = 3145733 bytes, which is no
    // whole number of pages.
    const size_t sizes[] = {emu::client::kShareFrom - 1, emu::client::kShareFrom, (size_t{3} << 20) + 5};
    for (size_t size : sizes) {
        std::vector<uint8_t> input = pattern(size);
        // Output larger than the input: the bytes past what the TA reports stay as they were.
        std::vector<uint8_t> output(size + 16, 0xEE);
        TEEC_Operation op = operation_of(
            TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE));
        op.params[0].tmpref = {input.data(), input.size()};
        op.params[1].tmpref = {output.data(), output.size()};
        EXPECT_EQ(invoke(echo, kEcho, &op), kOk) << size;
        EXPECT_EQ(op.params[1].tmpref.size, size);
        EXPECT_TRUE(std::equal(input.begin(), input.end(), output.begin())) << size;
        EXPECT_EQ(output[size], 0xEE) << size << ": nothing written past the reported size";

        // Too small: SHORT_BUFFER, the size needed, and only what fits.
        std::vector<uint8_t> small(size / 2, 0xEE);
        // The slot is set afresh because the first call wrote its result size there. At exactly
        // kShareFrom, half the size falls below the threshold, so a shared input is paired with an
        // inline output.
        op.params[1].tmpref = {small.data(), small.size()};
        EXPECT_EQ(invoke(echo, kEcho, &op), (Answer{TEEC_ERROR_SHORT_BUFFER, TEEC_ORIGIN_TRUSTED_APP}));
        EXPECT_EQ(op.params[1].tmpref.size, size);
        EXPECT_TRUE(std::equal(small.begin(), small.end(), input.begin())) << size;
    }
}

// What the library sends for an input reference of kShareFrom bytes and one a byte smaller,
// to a listener that answers the handshake with `version`: each slot's transport, and how
// many descriptors came with the Invoke.
struct SeenInvoke {
    // 0xFF stands for a slot that was never read, so an Invoke that failed to arrive cannot pass
    // for either transport.
    uint8_t transports[2] = {0xFF, 0xFF};
    size_t descriptors = 0;
};

SeenInvoke invoke_against_version(uint16_t version)
{
    testsupport::TempDir dir;
    ScopedEnv env({{"KEYSTOW_TEE_SOCKET", dir.file("socket")}});
    emu::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, dir.file("socket").c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the thread and the client exist, so the client's connect cannot come
    // too early.
    EXPECT_EQ(::listen(listener.get(), 4), 0);
    SeenInvoke seen;
    std::thread fake([&] {
        // Accepts again whenever a client closes without an Invoke, so the library may use more
        // than one connection to get that far.
        for (;;) {
            emu::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client)
                return;
            SocketReader reader(client.get());
            while (auto header = read_header(reader, kDefaultMaxPayload)) {
                PayloadReader payload(reader, header->length);
                if (header->type == MessageType::Hello) {
                    // The rest of the payload has to be consumed, or the next read_header would
                    // start in the middle of this frame.
                    payload.discard_rest();
                    (void)encode_hello_reply({0, version}).send(client.get());
                } else if (header->type == MessageType::OpenSession) {
                    payload.discard_rest();
                    (void)encode_open_reply({0, TEEC_ORIGIN_TEE}, version).send(client.get());
                } else if (header->type == MessageType::Invoke) {
                    // Skips the command and the parameter types; the two slots follow.
                    payload.u32();
                    payload.u32();
                    for (uint8_t& transport : seen.transports) {
                        transport = payload.u8();
                        uint64_t size = payload.u64();
                        // Only an inline slot has its bytes in the frame. They must be skipped to
                        // reach the next slot's transport byte, while a shared slot ends after its
                        // size.
                        if (transport == kTransportInline) {
                            std::vector<uint8_t> skipped(size);
                            payload.bytes(skipped);
                        }
                    }
                    // Counted after both slots are read. Nothing here takes a descriptor, so the
                    // number pending is the number that came with the frames.
                    seen.descriptors = reader.pending_descriptors();
                    (void)emu::daemon::encode_status_reply(TEEC_ERROR_GENERIC, TEEC_ORIGIN_TRUSTED_APP, version)
                        .send(client.get());
                    return;
                }
            }
        }
    });
    {
        ClientContext context;
        ClientSession session(context, echo_uuid());
        EXPECT_EQ(session.result, TEEC_SUCCESS);
        std::vector<uint8_t> big(emu::client::kShareFrom, 1), small(emu::client::kShareFrom - 1, 2);
        TEEC_Operation op = operation_of(
            TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_INPUT, TEEC_NONE, TEEC_NONE));
        op.params[0].tmpref = {big.data(), big.size()};
        op.params[1].tmpref = {small.data(), small.size()};
        // The scripted error must come back with its own origin, which shows that the exchange
        // completed; a broken connection would be reported differently.
        EXPECT_EQ(invoke(session, 0, &op), (Answer{TEEC_ERROR_GENERIC, TEEC_ORIGIN_TRUSTED_APP}));
    }
    ::shutdown(listener.get(), SHUT_RDWR);
    // The thread has either returned after the Invoke or is woken from accept4 by the shutdown.
    // Joining also makes its writes to seen visible before the copy is returned.
    fake.join();
    return seen;
}

TEST(SharedTransport, TheLibrarySharesFromTheThresholdAndOnlyWithVersionTwo)
{
    SeenInvoke v2 = invoke_against_version(kSharedMemoryVersion);
    EXPECT_EQ(v2.transports[0], kTransportShared);
    EXPECT_EQ(v2.transports[1], kTransportInline);
    EXPECT_EQ(v2.descriptors, 1u);

    // Same client and same sizes: only the version in the handshake reply differs, so the change
    // of transport must come from it.
    SeenInvoke v1 = invoke_against_version(1);
    EXPECT_EQ(v1.transports[0], kTransportInline) << "a version-1 daemon gets every byte in the frame";
    EXPECT_EQ(v1.transports[1], kTransportInline);
    EXPECT_EQ(v1.descriptors, 0u);
}

// An Invoke of one input reference of `size` bytes by the shared transport, with `fd`
// attached (none if negative), decoded by the daemon's decoder from a real socket.
std::expected<emu::daemon::InvokeRequest, WireError> decode_shared(int fd, uint64_t size, bool allowed)
{
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    emu::UniqueFd sender(pair[0]), receiver(pair[1]);
    FrameBuilder frame(MessageType::Invoke, kSharedMemoryVersion);
    frame.u32(0x10);
    frame.u32(kParamMemrefInput);
    frame.u8(kTransportShared);
    frame.u64(size);
    // Passing a descriptor over a socket gives the receiver its own for the same memory, so the
    // caller keeps its memfd and one can serve several calls.
    if (fd >= 0)
        frame.attach(fd);
    // The payload is 4 + 4 + 1 + 8 = 17 bytes, which the socket buffers, so one thread can send
    // the frame and then read it.
    EXPECT_TRUE(frame.send(sender.get()));
    SocketReader reader(receiver.get());
    auto header = read_header(reader, kDefaultMaxPayload);
    EXPECT_TRUE(header);
    PayloadReader payload(reader, header->length);
    // The frame is always marked version 2; allowed alone tells the decoder whether this
    // connection may use the shared transport.
    return emu::daemon::decode_invoke_request(payload, max_memref_total(kDefaultMaxPayload), allowed);
}

TEST(SharedTransport, TheDaemonTakesOnlySharedMemoryOfTheAnnouncedSize)
{
    const std::vector<uint8_t> content = pattern(4096);
    auto memfd = share_copy_of(content);
    ASSERT_TRUE(memfd);
    // The accepted case comes first, so the refusals below cannot be explained by a frame that was
    // badly built to begin with.
    auto accepted = decode_shared(memfd->get(), content.size(), true);
    ASSERT_TRUE(accepted) << accepted.error().detail;
    EXPECT_EQ(accepted->params[0].memory, content);
    EXPECT_TRUE(accepted->shared[0]) << "kept for the reply";

    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    emu::UniqueFd pipe_read(pipe_ends[0]), pipe_write(pipe_ends[1]);
    testsupport::TempDir dir;
    emu::UniqueFd regular(::open(dir.file("plain").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // The file is given 4096 bytes, more than the 16 announced, so it can only be refused for its
    // kind and not for its size.
    ASSERT_EQ(::ftruncate(regular.get(), 4096), 0);
    // Each row spoils one thing. The size row asks for 4097 bytes of a 4096-byte memfd, one past
    // the end, and the last row repeats the accepted call with sharing disallowed.
    const struct {
        const char* name;
        int fd;
        uint64_t size;
        bool allowed;
    } refused[] = {
        {"no descriptor", -1, 16, true},
        {"a pipe", pipe_read.get(), 16, true},
        {"a file on disk", regular.get(), 16, true},
        {"shared memory smaller than the reference", memfd->get(), content.size() + 1, true},
        {"a version-1 connection", memfd->get(), content.size(), false},
    };
    for (const auto& c : refused) {
        auto request = decode_shared(c.fd, c.size, c.allowed);
        ASSERT_FALSE(request) << c.name;
        EXPECT_EQ(request.error().code, WireErrc::Malformed) << c.name;
    }
}

TEST(SharedTransport, DescriptorsNoReferenceUsesCloseTheConnection)
{
    InProcessWorld world;
    emu::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, world.socket_path().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SocketReader reader(fd.get());
    ASSERT_TRUE(encode_hello({kMinVersion, kMaxVersion, HelloPurpose::Session}).send(fd.get()));
    auto header = read_header(reader, kDefaultMaxPayload);
    ASSERT_TRUE(header);
    PayloadReader hello(reader, header->length);
    // Version 2 has to be agreed first; on a version 1 connection a refusal would say nothing
    // about stray descriptors.
    ASSERT_EQ(decode_hello_reply(hello)->version, kSharedMemoryVersion);
    ASSERT_TRUE(encode_open_session({echo_uuid(), TEEC_LOGIN_PUBLIC}, kSharedMemoryVersion).send(fd.get()));
    header = read_header(reader, kDefaultMaxPayload);
    ASSERT_TRUE(header);
    PayloadReader open(reader, header->length);
    // Decoding consumes the reply, which leaves the reader at the frame that answers the Invoke,
    // and an open session rules out a refusal for bad order.
    ASSERT_EQ(decode_open_reply(open)->result, TEEC_SUCCESS);

    // An inline reference, and a memfd beside it that nothing refers to.
    auto stray = share_space(16);
    ASSERT_TRUE(stray);
    std::vector<uint8_t> bytes(4, 1);
    FrameBuilder invoke_frame(MessageType::Invoke, kSharedMemoryVersion);
    invoke_frame.u32(kEcho);
    invoke_frame.u32(kParamMemrefInput);
    invoke_frame.u8(kTransportInline);
    // The inline reference is complete, 4 bytes announced and 4 sent, so the descriptor is the
    // only thing wrong with the frame.
    invoke_frame.u64(bytes.size());
    invoke_frame.borrow(bytes);
    invoke_frame.attach(stray->get());
    // The counter is shared with the other tests that call the echo TA in this process, so the
    // check compares against its value now and not against zero.
    int before = echo_invocations.load();
    ASSERT_TRUE(invoke_frame.send(fd.get()));
    header = read_header(reader, kDefaultMaxPayload);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->type, MessageType::Error);
    PayloadReader error(reader, header->length);
    EXPECT_EQ(error.u32(), static_cast<uint32_t>(ErrorReason::Malformed));
    EXPECT_EQ(echo_invocations.load(), before) << "the TA never ran";
}

} // namespace

// Power cuts inside the TA's commands: each command that changes storage is cut at every one
// of its storage steps (the step and all after it never happen), and torn there (an object
// being replaced is left absent, as OP-TEE's RPMB file system leaves one cut between clearing
// the old entry and renaming the new data into place). The next start must find a state the
// rules accept, and a rollback of private storage to its copy from before the command must
// not bring back what the command voided.
#include "sealing_ta_fixture.h"

#include <sealing_objects.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <unistd.h>

namespace sealing_test {
namespace {

namespace fs = std::filesystem;
using emu::FileError;
using emu::internal_api::ObjectStore;

// Every change to either storage, numbered from 1; the cut happens at step `cut_at`.
struct Storage {
    enum class Cut { None, Before, Torn };
    Cut mode = Cut::None;
    int cut_at = 0;
    int steps = 0;

    bool cut_now(int step) const { return mode != Cut::None && step >= cut_at; }

    ObjectStore::FileWriter writer()
    {
        return
            [this](const fs::path& path, std::span<const uint8_t> bytes) -> std::expected<void, FileError> {
                const int step = ++steps;
                if (cut_now(step)) {
                    if (mode == Cut::Torn && step == cut_at)
                        ::unlink(path.c_str());
                    return std::unexpected(FileError{EIO, "power cut (injected)"});
                }
                return emu::write_file_atomically(path, bytes, 0600);
            };
    }
    ObjectStore::FileRemover remover()
    {
        return [this](const fs::path& path) -> std::expected<void, FileError> {
            if (cut_now(++steps))
                return std::unexpected(FileError{EIO, "power cut (injected)"});
            if (::unlink(path.c_str()) != 0)
                return std::unexpected(FileError{errno, "unlink"});
            return {};
        };
    }
};

// A device with its counters in replay-protected storage (or, `rpmb` false, in private
// storage), started afresh for every phase as a reboot would.
class Device {
public:
    explicit Device(bool rpmb) { rpmb_.attached = rpmb; }
    Session start(Storage& storage)
    {
        const auto env = environment(dir_);
        return Session(sealing_ta(env, storage.writer(),
                                  rpmb_.store(env, storage.writer(), storage.remover()), storage.remover()));
    }
    Session start() { return start(full_power_); }
    void copy_private_storage_to(const fs::path& to) const { copy_folder(storage_dir(dir_), to); }
    // As whoever holds the device's disk could: private storage put back as it was.
    void restore_private_storage_from(const fs::path& from) const { copy_folder(from, storage_dir(dir_)); }
    // The whole device, both storages, to go down another path from the same moment.
    void save_to(const fs::path& to) const
    {
        copy_folder(dir_.file("ta"), to / "ta");
        copy_folder(dir_.file("rpmb"), to / "rpmb");
    }
    void restore_from(const fs::path& from) const
    {
        copy_folder(from / "ta", dir_.file("ta"));
        copy_folder(from / "rpmb", dir_.file("rpmb"));
    }
    fs::path path(std::string_view name) const { return dir_.file(std::string(name)); }

private:
    static void copy_folder(const fs::path& from, const fs::path& to)
    {
        fs::remove_all(to);
        fs::create_directories(to.parent_path());
        if (fs::exists(from))
            fs::copy(from, to, fs::copy_options::recursive);
    }

    TempDir dir_;
    ReplayProtected rpmb_{dir_};
    Storage full_power_; // the hooks of a session must outlive it
};

struct Before {
    Info info;
    Bytes blob; // sealed before the command ("the blob"), if the device had a key
    bool started = true;
};

const Bytes CONTENT = text_bytes("sealed before the cut");

// A command from a prepared device: what to set up (with full power), and the command.
struct Command {
    const char* name;
    std::function<void(Session&)> prepare; // on the first start of a fresh device
    std::function<TEEC_Result(Device&, Storage&)> run;
    bool may_void_the_blob;
};

TEEC_Result run_on_a_new_start(Device& device, Storage& storage, SealingTaCommand command)
{
    Session ta = device.start(storage);
    return ta.ok() ? ta.command(command) : ta.open_result();
}

const Command COMMANDS[] = {
    {"first start", nullptr,
     [](Device& device, Storage& storage) {
         Session ta = device.start(storage);
         return ta.ok() ? TEEC_SUCCESS : ta.open_result();
     },
     false},
    {"provision", [](Session&) {},
     [](Device& device, Storage& storage) {
         return run_on_a_new_start(device, storage, SealingTaCommand::Provision);
     },
     false},
    {"rotate", [](Session& ta) { ASSERT_EQ(ta.command(SealingTaCommand::Provision), TEEC_SUCCESS); },
     [](Device& device, Storage& storage) {
         return run_on_a_new_start(device, storage, SealingTaCommand::Rotate);
     },
     true},
    {"rotate twice", [](Session& ta) { ASSERT_EQ(ta.command(SealingTaCommand::Provision), TEEC_SUCCESS); },
     [](Device& device, Storage& storage) {
         Session ta = device.start(storage);
         if (!ta.ok())
             return ta.open_result();
         TEEC_Result first = ta.command(SealingTaCommand::Rotate);
         return first == TEEC_SUCCESS ? ta.command(SealingTaCommand::Rotate) : first;
     },
     true},
    {"zeroize", [](Session& ta) { ASSERT_EQ(ta.command(SealingTaCommand::Provision), TEEC_SUCCESS); },
     [](Device& device, Storage& storage) {
         return run_on_a_new_start(device, storage, SealingTaCommand::Zeroize);
     },
     true},
    {"seal (a new block of counters)",
     [](Session& ta) { ASSERT_EQ(ta.command(SealingTaCommand::Provision), TEEC_SUCCESS); },
     [](Device& device, Storage& storage) {
         Session ta = device.start(storage);
         return ta.ok() ? ta.seal(text_bytes("a new block")).result : ta.open_result();
     },
     false},
};

// What every state after a cut must satisfy; `handed_out` is the highest counter any client
// has seen.
void check_state(Session& ta, const Before& before, const Command& command, uint64_t& handed_out)
{
    if (!ta.ok()) {
        ADD_FAILURE() << "the TA does not start: " << std::hex << ta.open_result();
        return;
    }
    const Info info = ta.info();
    EXPECT_GE(info.seal_floor, before.info.seal_floor) << "the watermark went down";
    EXPECT_GE(info.accepted, handed_out);
    if (!before.blob.empty()) {
        Outcome o = ta.unseal(before.blob);
        const bool blob_unseals = o.result == TEEC_SUCCESS;
        if (blob_unseals) {
            EXPECT_EQ(o.bytes, CONTENT);
        } else {
            EXPECT_EQ(o.result, TEEC_ERROR_ITEM_NOT_FOUND) << "neither honoured nor voided";
        }
        if (!command.may_void_the_blob) {
            EXPECT_TRUE(blob_unseals) << "a blob was voided by a command that voids none";
        }
    }
    if (!info.provisioned()) {
        EXPECT_EQ(ta.command(SealingTaCommand::Provision), TEEC_SUCCESS);
    }
    const Bytes blob = ta.seal_ok(text_bytes("after the cut"));
    EXPECT_GT(blob_counter(blob), handed_out) << "a counter issued twice";
    handed_out = std::max(handed_out, blob_counter(blob));
    EXPECT_EQ(ta.unseal(blob).bytes, text_bytes("after the cut"));
}

void cut_and_check(const Command& command, bool rpmb, Storage::Cut mode, int cut_at)
{
    SCOPED_TRACE(testing::Message() << command.name << ", " << (rpmb ? "RPMB" : "private storage") << ", cut "
                                    << (mode == Storage::Cut::Torn ? "tearing" : "before") << " step "
                                    << cut_at);
    Device device(rpmb);
    Before before;
    uint64_t handed_out = 0;
    if (command.prepare) {
        Session ta = device.start();
        ASSERT_TRUE(ta.ok());
        command.prepare(ta);
        if (ta.info().provisioned()) {
            before.blob = ta.seal_ok(CONTENT);
            handed_out = blob_counter(before.blob);
        }
        before.info = ta.info();
    }
    device.copy_private_storage_to(device.path("private-before"));

    Storage storage{Storage::Cut(mode), cut_at};
    (void)command.run(device, storage);
    device.save_to(device.path("after-the-cut"));

    // The device goes on after the cut.
    {
        uint64_t seen_by_clients = handed_out;
        Session ta = device.start();
        check_state(ta, before, command, seen_by_clients);
    }
    if (!rpmb)
        return; // private storage rolled back takes the counters with it: nothing to check

    // Or it is started and looked at once, and then its private storage is put back as it was
    // before the command, with the replay-protected storage as the cut left it.
    device.restore_from(device.path("after-the-cut"));
    std::optional<bool> seen_honoured;
    {
        Session ta = device.start();
        ASSERT_TRUE(ta.ok());
        if (!before.blob.empty())
            seen_honoured = ta.unseal(before.blob).result == TEEC_SUCCESS;
    }
    device.restore_private_storage_from(device.path("private-before"));
    Session ta = device.start();
    if (!ta.ok()) {
        // The TA may refuse storage it cannot trust, never accept what it must not.
        EXPECT_EQ(ta.open_result(), TEE_ERROR_CORRUPT_OBJECT);
        return;
    }
    if (seen_honoured == false) {
        EXPECT_EQ(ta.unseal(before.blob).result, TEEC_ERROR_ITEM_NOT_FOUND)
            << "a rollback of private storage brought a voided blob back";
    }
    if (!ta.info().provisioned()) {
        EXPECT_EQ(ta.command(SealingTaCommand::Provision), TEEC_SUCCESS);
    }
    const Bytes blob = ta.seal_ok(text_bytes("after the rollback"));
    EXPECT_GT(blob_counter(blob), handed_out) << "a counter issued twice after the rollback";
}

// How many storage steps the command takes when nothing cuts it.
int steps_of(const Command& command, bool rpmb)
{
    Device device(rpmb);
    if (command.prepare) {
        Session ta = device.start();
        command.prepare(ta);
        if (ta.info().provisioned())
            ta.seal_ok(CONTENT);
    }
    Storage storage;
    EXPECT_EQ(command.run(device, storage), TEEC_SUCCESS) << command.name;
    return storage.steps;
}

TEST(PowerCutTest, EveryStepOfEveryCommandLeavesAStateTheRulesAccept)
{
    for (const Command& command : COMMANDS) {
        for (bool rpmb : {true, false}) {
            const int steps = steps_of(command, rpmb);
            EXPECT_GT(steps, 0) << command.name;
            for (int step = 1; step <= steps; ++step)
                for (Storage::Cut mode : {Storage::Cut::Before, Storage::Cut::Torn})
                    cut_and_check(command, rpmb, mode, step);
        }
    }
}

// The fault this order mends: a rotate whose watermark write failed after its new key was
// stored left the old blobs void on the device, and a rollback of private storage then
// brought the old key and its blobs back, as the replay-protected watermark had never moved.
TEST(PowerCutTest, RotateStoresTheWatermarkBeforeTheKey)
{
    Device device(true);
    Bytes blob;
    {
        Session ta = device.start();
        ASSERT_EQ(ta.command(SealingTaCommand::Provision), TEEC_SUCCESS);
        blob = ta.seal_ok(CONTENT);
    }
    device.copy_private_storage_to(device.path("private-before"));
    Storage storage{Storage::Cut::Before, 2};
    {
        Session ta = device.start(storage);
        ASSERT_TRUE(ta.ok());
        EXPECT_EQ(ta.command(SealingTaCommand::Rotate), TEEC_ERROR_OUT_OF_MEMORY);
        EXPECT_EQ(ta.unseal(blob).result, TEEC_ERROR_ITEM_NOT_FOUND) << "the watermark went first";
    }
    device.restore_private_storage_from(device.path("private-before"));
    Session ta = device.start();
    ASSERT_TRUE(ta.ok());
    EXPECT_EQ(ta.unseal(blob).result, TEEC_ERROR_ITEM_NOT_FOUND);
}

} // namespace
} // namespace sealing_test

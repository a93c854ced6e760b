// Crash safety, measured: the secure world killed (SIGKILL) at random instants while clients
// seal, unseal, provision, rotate and zeroize, and a full file system under the secure world's
// state. (keystow killed while it replaces a blob: blob_replacement_test.cpp.)
#include "reliability.h"

#include <sealing_ta_protocol.h>
#include <tee_client_api.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

using namespace reliability;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

const std::string TA_REFUSED = origin_ending(TEEC_ORIGIN_TRUSTED_APP);

bool says(const RunResult& r, uint32_t code, uint32_t origin)
{
    return r.err.find(fmt::format("error code {:#x}, origin {:#x}", code, origin)) != std::string::npos;
}

// The secure world died under this run, in the middle of what it asked.
bool cut_short(const RunResult& r)
{
    return r.exit_code == 1 && says(r, TEEC_ERROR_COMMUNICATION, TEEC_ORIGIN_COMMS);
}

// A run of keystow cut short by the secure world's death (or one that never reached it) is
// this; its effect on the TA's state is unknown. A refusal by the TA has the TA's origin.
bool lost_the_secure_world(const RunResult& r)
{
    return cut_short(r) || (r.exit_code == 1 && says(r, TEEC_ERROR_ITEM_NOT_FOUND, 0));
}

struct SealedBlob {
    std::string path;
    std::string plaintext;
    std::string bytes;
};

struct Info {
    bool provisioned = false;
    uint64_t seal_floor = 0;
    uint64_t accepted = 0;
};

Info query_info(const SecureWorld& world)
{
    RunResult r = keystow(world, {"info"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    static const std::regex line("info: .* seal_floor=(\\d+) accepted=(\\d+) provisioned=(true|false)\n");
    Info info;
    if (std::regex_match(r.out, m, line)) {
        info.seal_floor = std::stoull(m[1]);
        info.accepted = std::stoull(m[2]);
        info.provisioned = m[3] == "true";
    } else {
        ADD_FAILURE() << "info: " << r.out;
    }
    return info;
}

enum class Op { Seal, Unseal, Provision, Rotate, Zeroize };

// What one round asks of keystow: its operations, and for each unseal the blob it takes.
struct Round {
    long number = 0;
    std::vector<Op> ops;
    std::vector<size_t> picks; // Unseal: index into the blobs known before the round
    size_t first_file = 0;     // Seal: the round's inputs are numbered from here
};

struct Done {
    Op op;
    size_t blob = 0;
    SealedBlob sealed; // Seal
    RunResult result;
};

// What the rounds so far have left: the blobs that must unseal, the counters issued, and
// the figures reported at the end.
struct Ledger {
    std::vector<SealedBlob> live;
    std::set<uint64_t> counters;
    long interrupted = 0, seals = 0, unseals = 0, key_changes = 0, checked = 0;
};

// Mostly seals and unseals, now and then a change of key; a provision that finds a key is
// refused and changes nothing.
Round plan_round(std::mt19937_64& random, long number, size_t known, size_t first_file)
{
    Round round{number, {}, {}, first_file};
    for (int i = 0; i < 8; ++i) {
        const int pick = static_cast<int>(random() % 20);
        round.ops.push_back(pick < 9    ? Op::Seal
                            : pick < 15 ? Op::Unseal
                            : pick < 17 ? Op::Provision
                            : pick < 19 ? Op::Rotate
                                        : Op::Zeroize);
    }
    for (size_t i = 0; i < round.ops.size(); ++i)
        round.picks.push_back(known == 0 ? 0 : random() % known);
    return round;
}

// Runs the round's operations one after another, as the secure world may die under them.
std::vector<Done> run_round(const SecureWorld& world, const TempDir& dir, const Round& round,
                            const std::vector<SealedBlob>& known)
{
    std::vector<Done> done;
    for (size_t i = 0; i < round.ops.size(); ++i) {
        Done d{round.ops[i], 0, {}, {}};
        switch (round.ops[i]) {
        case Op::Seal:
            d.sealed.path = dir.file(fmt::format("f{}", round.first_file + i));
            d.sealed.plaintext = fmt::format("secret {} {}", round.number, std::string(i * 100, 'x'));
            write_file(d.sealed.path, d.sealed.plaintext);
            d.result = keystow(world, {"seal", d.sealed.path});
            if (d.result.exit_code == 0)
                d.sealed.bytes = read_file(d.sealed.path + ".blob");
            break;
        case Op::Unseal:
            if (known.empty())
                continue;
            d.blob = round.picks[i];
            d.result = keystow(world, {"unseal", known[d.blob].path + ".blob"});
            break;
        case Op::Provision:
            d.result = keystow(world, {"provision"});
            break;
        case Op::Rotate:
            d.result = keystow(world, {"rotate"});
            break;
        case Op::Zeroize:
            d.result = keystow(world, {"zeroize"});
            break;
        }
        done.push_back(std::move(d));
    }
    return done;
}

// A key change done before `d` in the same round, which voids the blobs known before it.
bool key_changed_before(const std::vector<Done>& done, const Done& d)
{
    for (const Done& before : done) {
        if (&before == &d)
            break;
        if ((before.op == Op::Rotate || before.op == Op::Zeroize) && before.result.exit_code == 0)
            return true;
    }
    return false;
}

// What the round did. At most one operation was in flight at the kill; operations after it
// found no secure world and did nothing. Sets `uncertain_key_change` when a key change was
// cut short: done or not, the blobs tell.
void check_round(const std::vector<Done>& done, const std::vector<SealedBlob>& known, Ledger& ledger,
                 bool& uncertain_key_change)
{
    for (const Done& d : done) {
        const RunResult& r = d.result;
        const bool lost = lost_the_secure_world(r);
        ledger.interrupted += cut_short(r);
        switch (d.op) {
        case Op::Seal:
            if (r.exit_code == 0) {
                ++ledger.seals;
                ASSERT_EQ(d.sealed.bytes.size(), d.sealed.plaintext.size() + SEALING_TA_BLOB_OVERHEAD);
                const uint64_t counter = blob_counter(d.sealed.bytes);
                EXPECT_TRUE(ledger.counters.insert(counter).second)
                    << "counter " << counter << " issued twice";
                ledger.live.push_back(d.sealed);
            } else {
                EXPECT_TRUE(lost || r.err.find(TA_REFUSED) != std::string::npos) << r.err;
            }
            break;
        case Op::Unseal:
            if (r.exit_code == 0) {
                ++ledger.unseals;
                EXPECT_EQ(r.out, known[d.blob].plaintext);
            } else if (!lost) {
                EXPECT_TRUE(key_changed_before(done, d)) << "a live blob was refused: " << r.err;
            }
            break;
        case Op::Rotate:
        case Op::Zeroize:
            if (r.exit_code == 0) {
                ++ledger.key_changes;
                ledger.live.clear();
            } else if (cut_short(r)) {
                uncertain_key_change = true;
            } else {
                EXPECT_TRUE(lost || r.err.find(TA_REFUSED) != std::string::npos) << r.err;
            }
            break;
        case Op::Provision:
            break;
        }
    }
}

// After the restart: the counter never goes back, and the blobs still valid unseal.
void check_after_restart(const SecureWorld& world, Ledger& ledger, bool uncertain_key_change)
{
    const Info info = query_info(world);
    if (!ledger.counters.empty()) {
        EXPECT_GE(info.accepted, *ledger.counters.rbegin()) << "a counter could be issued again";
    }
    std::vector<SealedBlob> still;
    for (const SealedBlob& blob : ledger.live) {
        RunResult r = keystow(world, {"unseal", blob.path + ".blob"});
        ++ledger.checked;
        if (r.exit_code == 0) {
            EXPECT_EQ(r.out, blob.plaintext);
            still.push_back(blob);
        }
    }
    if (uncertain_key_change) {
        // Either the change happened (every blob void) or it did not (every blob good).
        EXPECT_TRUE(still.empty() || still.size() == ledger.live.size())
            << still.size() << " of " << ledger.live.size() << " blobs survived an interrupted key change";
    } else {
        EXPECT_EQ(still.size(), ledger.live.size()) << "blobs sealed before the kill were lost";
    }
    ledger.live = std::move(still);
    if (ledger.live.size() > 12) // the oldest have been checked often enough
        ledger.live.erase(ledger.live.begin(), ledger.live.end() - 12);
    if (!info.provisioned) {
        ASSERT_EQ(keystow(world, {"provision"}).exit_code, 0);
    }
}

TEST(CrashSafety, SecureWorldKilledAtRandomInstants)
{
    const long kills = scale("DAEMON_KILLS", 25);
    std::mt19937_64 random(random_seed("daemon kills"));
    SecureWorld world;
    TempDir dir;
    ASSERT_EQ(keystow(world, {"provision"}).exit_code, 0);

    Ledger ledger;
    size_t file_number = 0;
    for (long kill = 0; kill < kills; ++kill) {
        const std::vector<SealedBlob> known = ledger.live;
        const Round round = plan_round(random, kill, known.size(), file_number);
        std::vector<Done> done;
        std::thread client([&] { done = run_round(world, dir, round, known); });
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 250000));
        ASSERT_EQ(::kill(world.pid(), SIGKILL), 0);
        client.join();
        file_number += round.ops.size();
        world.restart(); // throws, failing the test, if the state no longer loads

        bool uncertain_key_change = false;
        ASSERT_NO_FATAL_FAILURE(check_round(done, known, ledger, uncertain_key_change));
        ASSERT_NO_FATAL_FAILURE(check_after_restart(world, ledger, uncertain_key_change));
        if (HasFailure())
            break;
    }
    figure("daemon kills survived", kills);
    figure("daemon kills that cut an operation short", ledger.interrupted);
    figure("seals completed between daemon kills", ledger.seals);
    figure("unseals completed between daemon kills", ledger.unseals);
    figure("rotate/zeroize completed between daemon kills", ledger.key_changes);
    figure("blob checks after restarts", ledger.checked);
    figure("distinct counters issued", static_cast<long>(ledger.counters.size()));
}

// A small file system of its own, full: the only honest way to make the secure world's
// writes fail for root.
TEST(CrashSafety, FullFileSystemUnderTheStateDirectory)
{
    TempDir mountpoint;
    if (::mount("tmpfs", mountpoint.path().c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountpoint.path()};

    TempDir dir;
    SecureWorld world({.state_dir = mountpoint.file("state")});
    ASSERT_EQ(keystow(world, {"provision"}).exit_code, 0);
    write_file(dir.file("kept"), "kept secret");
    ASSERT_EQ(keystow(world, {"seal", dir.file("kept")}).exit_code, 0);
    const std::string info_before = keystow(world, {"info"}).out;

    write_file(mountpoint.file("filler"), "");
    for (int i = 0; i < 64; ++i) {
        FILE* f = std::fopen(mountpoint.file("filler").c_str(), "a");
        const std::string chunk(4096, 'f');
        const size_t n = std::fwrite(chunk.data(), 1, chunk.size(), f);
        if (std::fclose(f) != 0 || n < chunk.size())
            break;
    }
    const std::string full = "ERROR: System ran out of resources. (error code 0xffff000c, origin 0x4)\n";
    for (const char* word : {"rotate", "zeroize"}) {
        RunResult r = keystow(world, {word});
        EXPECT_EQ(r.err, full) << word;
        EXPECT_EQ(r.exit_code, 1) << word;
    }
    EXPECT_EQ(keystow(world, {"info"}).out, info_before) << "a failed write changes nothing";
    EXPECT_EQ(keystow(world, {"unseal", dir.file("kept.blob")}).out, "kept secret");
    const std::regex reserved("accepted=\\d+");
    // The sealing TA's objects "counters.0", "counters.1", "device" and "root_key.0", by their
    // names in hex.
    EXPECT_EQ(entries_of(mountpoint.file("state/ta/" SEALING_TA_UUID_TEXT)),
              (std::vector<std::string>{"636f756e746572732e30", "636f756e746572732e31", "646576696365",
                                        "726f6f745f6b65792e30"}))
        << "no temporary file is left behind";

    world.restart(); // the state still loads; `accepted` moves up to the reserved mark
    EXPECT_EQ(std::regex_replace(keystow(world, {"info"}).out, reserved, ""),
              std::regex_replace(info_before, reserved, ""));
    EXPECT_EQ(keystow(world, {"unseal", dir.file("kept.blob")}).out, "kept secret");
    ::unlink(mountpoint.file("filler").c_str());
    EXPECT_EQ(keystow(world, {"rotate"}).exit_code, 0) << "room again: the write goes through";
}

} // namespace

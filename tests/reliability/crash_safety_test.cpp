// Crash safety, measured: the secure world killed (SIGKILL) at random instants while clients
// seal, unseal, provision, rotate and zeroize, and a full file system under the secure world's
// state. (keystow killed while it replaces a blob: blob_replacement_test.cpp.)
#include "reliability.h"

#include <sealing_ta_protocol.h>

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

// A run of keystow cut short by the secure world's death (or one that never reached it) is
// this; its effect on the TA's state is unknown. A refusal by the TA has origin 0x4.
bool lost_the_secure_world(const RunResult& r)
{
    return r.exit_code == 1 && (r.err.find("error code 0xffff000e, origin 0x2") != std::string::npos ||
                                r.err.find("error code 0xffff0008, origin 0x0") != std::string::npos);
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

struct Done {
    Op op;
    size_t blob = 0; // Unseal: index into the blobs known before the round
    SealedBlob sealed; // Seal
    RunResult result;
};

TEST(CrashSafety, SecureWorldKilledAtRandomInstants)
{
    const long kills = scale("DAEMON_KILLS", 25);
    std::mt19937_64 random(random_seed("daemon kills"));
    SecureWorld world;
    TempDir dir;
    ASSERT_EQ(keystow(world, {"provision"}).exit_code, 0);

    std::vector<SealedBlob> live;     // must unseal
    std::set<uint64_t> counters;      // every counter a seal reported
    long interrupted = 0, seals = 0, unseals = 0, key_changes = 0, checked = 0;
    size_t file_number = 0;

    for (long kill = 0; kill < kills; ++kill) {
        std::vector<Done> done;
        const std::vector<SealedBlob> known = live;
        // Mostly seals and unseals, now and then a change of key; a provision that finds a
        // key is refused and changes nothing.
        std::vector<Op> plan;
        for (int i = 0; i < 8; ++i) {
            const int pick = static_cast<int>(random() % 20);
            plan.push_back(pick < 9 ? Op::Seal : pick < 15 ? Op::Unseal : pick < 17 ? Op::Provision
                                             : pick < 19 ? Op::Rotate : Op::Zeroize);
        }
        std::vector<size_t> picks;
        for (size_t i = 0; i < plan.size(); ++i)
            picks.push_back(known.empty() ? 0 : random() % known.size());
        std::thread client([&] {
            for (size_t i = 0; i < plan.size(); ++i) {
                Done d{plan[i], 0, {}, {}};
                switch (plan[i]) {
                case Op::Seal: {
                    d.sealed.path = dir.file(fmt::format("f{}", file_number + i));
                    d.sealed.plaintext = fmt::format("secret {} {}", kill, std::string(i * 100, 'x'));
                    write_file(d.sealed.path, d.sealed.plaintext);
                    d.result = keystow(world, {"seal", d.sealed.path});
                    if (d.result.exit_code == 0)
                        d.sealed.bytes = read_file(d.sealed.path + ".blob");
                    break;
                }
                case Op::Unseal:
                    if (known.empty())
                        continue;
                    d.blob = picks[i];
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
        });
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 250000));
        ASSERT_EQ(::kill(world.pid(), SIGKILL), 0);
        client.join();
        file_number += plan.size();
        world.restart(); // throws, failing the test, if the state no longer loads

        // What the round did. At most one operation was in flight at the kill; operations
        // after it found no secure world and did nothing.
        bool uncertain_key_change = false;
        for (const Done& d : done) {
            const RunResult& r = d.result;
            const bool lost = lost_the_secure_world(r);
            interrupted += lost && r.err.find("0xffff000e") != std::string::npos;
            switch (d.op) {
            case Op::Seal:
                if (r.exit_code == 0) {
                    ++seals;
                    ASSERT_EQ(d.sealed.bytes.size(), d.sealed.plaintext.size() + 52);
                    const uint64_t counter = blob_counter(d.sealed.bytes);
                    EXPECT_TRUE(counters.insert(counter).second) << "counter " << counter << " issued twice";
                    live.push_back(d.sealed);
                } else {
                    EXPECT_TRUE(lost || r.err.find("origin 0x4)") != std::string::npos) << r.err;
                }
                break;
            case Op::Unseal:
                if (r.exit_code == 0) {
                    ++unseals;
                    EXPECT_EQ(r.out, known[d.blob].plaintext);
                } else if (!lost) {
                    // The blob may have been voided by a key change earlier in this round.
                    bool voided_earlier = false;
                    for (const Done& before : done) {
                        if (&before == &d)
                            break;
                        voided_earlier |= (before.op == Op::Rotate || before.op == Op::Zeroize) &&
                                          before.result.exit_code == 0;
                    }
                    EXPECT_TRUE(voided_earlier) << "a live blob was refused: " << r.err;
                }
                break;
            case Op::Rotate:
            case Op::Zeroize:
                if (r.exit_code == 0) {
                    ++key_changes;
                    live.clear();
                } else if (lost && r.err.find("0xffff000e") != std::string::npos) {
                    uncertain_key_change = true; // done or not: the blobs tell below
                } else {
                    EXPECT_TRUE(lost || r.err.find("origin 0x4)") != std::string::npos) << r.err;
                }
                break;
            case Op::Provision:
                break;
            }
        }

        // After the restart: the counter never goes back, and the blobs still valid unseal.
        const Info info = query_info(world);
        if (!counters.empty()) {
            EXPECT_GE(info.accepted, *counters.rbegin()) << "a counter could be issued again";
        }
        std::vector<SealedBlob> still;
        size_t unsealed = 0;
        for (const SealedBlob& blob : live) {
            RunResult r = keystow(world, {"unseal", blob.path + ".blob"});
            ++checked;
            if (r.exit_code == 0) {
                EXPECT_EQ(r.out, blob.plaintext);
                ++unsealed;
                still.push_back(blob);
            }
        }
        if (uncertain_key_change) {
            // Either the change happened (every blob void) or it did not (every blob good).
            EXPECT_TRUE(unsealed == 0 || unsealed == live.size())
                << unsealed << " of " << live.size() << " blobs survived an interrupted key change";
        } else {
            EXPECT_EQ(unsealed, live.size()) << "blobs sealed before the kill were lost";
        }
        live = std::move(still);
        if (live.size() > 12) // the oldest have been checked often enough
            live.erase(live.begin(), live.end() - 12);
        if (!info.provisioned) {
            ASSERT_EQ(keystow(world, {"provision"}).exit_code, 0);
        }
        if (HasFailure())
            break;
    }
    figure("daemon kills survived", kills);
    figure("daemon kills that cut an operation short", interrupted);
    figure("seals completed between daemon kills", seals);
    figure("unseals completed between daemon kills", unseals);
    figure("rotate/zeroize completed between daemon kills", key_changes);
    figure("blob checks after restarts", checked);
    figure("distinct counters issued", static_cast<long>(counters.size()));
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
    // The sealing TA's objects "counters", "device" and "root_key", by their names in hex.
    EXPECT_EQ(entries_of(mountpoint.file("state/ta/" SEALING_TA_UUID_TEXT)),
              (std::vector<std::string>{"636f756e74657273", "646576696365", "726f6f745f6b6579"}))
        << "no temporary file is left behind";

    world.restart(); // the state still loads; `accepted` moves up to the reserved mark
    EXPECT_EQ(std::regex_replace(keystow(world, {"info"}).out, reserved, ""),
              std::regex_replace(info_before, reserved, ""));
    EXPECT_EQ(keystow(world, {"unseal", dir.file("kept.blob")}).out, "kept secret");
    ::unlink(mountpoint.file("filler").c_str());
    EXPECT_EQ(keystow(world, {"rotate"}).exit_code, 0) << "room again: the write goes through";
}

} // namespace

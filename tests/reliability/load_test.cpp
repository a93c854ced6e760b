// Load: many keystow processes sealing and unsealing against one secure world at once. Every
// operation succeeds or fails cleanly (one error line, exit status 1), no counter is issued
// twice, no blob is lost, and the daemon's resident memory stays bounded and does not grow
// from one round to the next.
#include "reliability.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

using namespace reliability;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

struct Tally {
    std::mutex mutex;
    std::set<uint64_t> counters;
    long duplicates = 0;
    long sealed = 0;
    long unsealed = 0;
    long clean_failures = 0;
    long seal_failures = 0;
    std::vector<std::string> unclean;                       // descriptions of runs that did not end cleanly
    std::vector<std::pair<std::string, std::string>> blobs; // blob path, plaintext
};

bool clean_failure(const RunResult& r)
{
    return r.exit_code == 1 && r.signal == 0 && r.out.empty() && r.err.rfind("ERROR: ", 0) == 0 &&
           r.err.find('\n') == r.err.size() - 1;
}

// One client process after another, as one user of the device would run them.
void client(const SecureWorld& world, const TempDir& dir, int id, int round, long operations, Tally& tally)
{
    std::mt19937 random(static_cast<unsigned>(id * 7919 + round));
    static const std::regex line("seal: \\d+ B -> .* \\(\\d+ B\\), counter=(\\d+)\n");
    for (long op = 0; op < operations; ++op) {
        const std::string path = dir.file(fmt::format("c{}-r{}-{}", id, round, op));
        std::string content(random() % 65536, '\0');
        for (char& c : content)
            c = static_cast<char>(random());
        write_file(path, content);
        RunResult sealed = keystow(world, {"seal", path});
        std::smatch m;
        if (sealed.exit_code == 0 && std::regex_match(sealed.out, m, line)) {
            RunResult unsealed = keystow(world, {"unseal", path + ".blob"});
            std::lock_guard lock(tally.mutex);
            ++tally.sealed;
            if (!tally.counters.insert(std::stoull(m[1])).second)
                ++tally.duplicates;
            tally.blobs.emplace_back(path + ".blob", content);
            if (unsealed.exit_code == 0 && unsealed.out == content)
                ++tally.unsealed;
            else if (clean_failure(unsealed))
                ++tally.clean_failures;
            else
                tally.unclean.push_back("unseal: exit " + std::to_string(unsealed.exit_code) + " " +
                                        unsealed.err);
            continue;
        }
        std::lock_guard lock(tally.mutex);
        ++tally.seal_failures;
        if (clean_failure(sealed))
            ++tally.clean_failures;
        else
            tally.unclean.push_back("seal: exit " + std::to_string(sealed.exit_code) + " " + sealed.err +
                                    sealed.out);
    }
}

class Load : public testing::TestWithParam<int> {};

TEST_P(Load, ConcurrentClientsAgainstOneSecureWorld)
{
    const int clients = GetParam();
    // Under a sanitizer every process costs many times more: fewer operations, same checks.
    const long bounded = clients > 8 ? (built_with_sanitizer() ? 1 : 2) : (built_with_sanitizer() ? 2 : 6);
    const long operations = scale(clients > 8 ? "LOAD_OPS_64" : "LOAD_OPS_8", bounded);
    SecureWorld world;
    TempDir dir;
    ASSERT_EQ(keystow(world, {"provision"}).exit_code, 0);
    const long baseline = resident_kib(world.pid());
    const int idle_descriptors = descriptors_at_rest(world);

    std::atomic<bool> sampling{true};
    std::atomic<long> peak{baseline};
    std::thread sampler([&] {
        while (sampling.load()) {
            long now = resident_kib(world.pid());
            if (now > peak.load())
                peak.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    Tally tally;
    long settled[2] = {0, 0};
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 2; ++round) {
        std::vector<std::thread> threads;
        for (int id = 0; id < clients; ++id)
            threads.emplace_back([&, id, round] { client(world, dir, id, round, operations, tally); });
        for (auto& t : threads)
            t.join();
        settled[round] = resident_kib(world.pid());
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count() /
        1000.0;
    sampling = false;
    sampler.join();

    EXPECT_TRUE(tally.unclean.empty())
        << tally.unclean.size() << " runs did not end cleanly, e.g. " << tally.unclean.front();
    EXPECT_EQ(tally.duplicates, 0) << "counters issued twice";
    // Every blob sealed under load still unseals afterwards.
    long lost = 0;
    for (const auto& [blob, content] : tally.blobs) {
        RunResult r = keystow(world, {"unseal", blob});
        lost += !(r.exit_code == 0 && r.out == content);
    }
    EXPECT_EQ(lost, 0) << "blobs lost";
    EXPECT_EQ(tally.sealed + tally.seal_failures, 2 * clients * operations) << "every seal ran to an end";
    // Bounded: what the daemon holds grows with the clients served at once (each brings its
    // data and a thread), not with the operations served; a second round of the same load
    // must not leave it larger than the first did.
    // (A sanitizer's allocator keeps freed memory in quarantine: no bound to check there.)
    if (!built_with_sanitizer()) {
        EXPECT_LT(peak.load() - baseline, 32 * 1024 + clients * 1024) << "KiB above the idle daemon";
        EXPECT_LE(settled[1], settled[0] + 4 * 1024) << "KiB: the second round left the daemon larger";
    }
    EXPECT_EQ(descriptors_at_rest(world), idle_descriptors) << "connections left open in the daemon";

    const std::string tag = fmt::format("load {} clients", clients);
    figure(tag + ": operations (seal+unseal pairs)", 2 * clients * operations);
    figure(tag + ": seals ok", tally.sealed);
    figure(tag + ": unseals ok", tally.unsealed);
    figure(tag + ": clean failures", tally.clean_failures);
    figure(tag + ": blobs lost", lost);
    figure(tag + ": duplicate counters", tally.duplicates);
    figure(tag + ": daemon VmRSS idle/peak/after KiB",
           fmt::format("{}/{}/{}", baseline, peak.load(), settled[1]));
    figure(tag + ": seconds", fmt::format("{:.1f}", seconds));
}

INSTANTIATE_TEST_SUITE_P(Clients, Load, testing::Values(8, 64),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

} // namespace

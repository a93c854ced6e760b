/*
 * Reads test sizes from the environment, prints and records measured figures, and inspects a
 * running daemon through /proc. The descriptor count builds on the rest: the daemon is woken
 * through its socket, its fd directory is polled until the number holds still, and the whole step
 * repeats until two wakes agree. Nothing here keeps state between calls.
 */
#include "reliability.h"

#include <sealing_ta_protocol.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

namespace reliability {

long scale(const char* name, long bounded)
{
    std::string variable = std::string("KEYSTOW_RELIABILITY_") + name;
    const char* value = std::getenv(variable.c_str());
    if (!value || !*value)
        return bounded;
    char* end = nullptr;
    long parsed = std::strtol(value, &end, 10);
    // The whole text must be a positive decimal number: "200" gives 200, while "200x", "0" and
    // "-5" fall back to bounded.
    return end && *end == '\0' && parsed > 0 ? parsed : bounded;
}

void figure(const std::string& name, const std::string& value)
{
    std::printf("[figure] %s = %s\n", name.c_str(), value.c_str());
    std::fflush(stdout);
    testing::Test::RecordProperty(name, value);
}

void figure(const std::string& name, long value)
{
    figure(name, std::to_string(value));
}

uint64_t random_seed(const std::string& what)
{
    // The mask keeps the fresh seed within 31 bits, so it is not negative as a long. As scale
    // rejects zero, a seed of 0 in the environment also yields a fresh one.
    const long seed = scale("SEED", static_cast<long>(std::random_device{}() & 0x7FFFFFFF));
    figure(what + " seed", seed);
    return static_cast<uint64_t>(seed);
}

long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // "VmRSS:    5120 kB" gives 5120: strtol skips the blanks after the six-character label and
    // stops at the unit.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

int open_descriptors(pid_t pid)
{
    return static_cast<int>(entries_of("/proc/" + std::to_string(pid) + "/fd").size());
}

namespace {

// Connects to the world's socket and hangs up at once: the daemon's accept loop wakes.
void wake_daemon(const SecureWorld& world)
{
    const std::string& socket_path = world.socket_path();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address and the size less one keep the path terminated.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "connect " << socket_path << ": " << std::strerror(errno);
    if (fd >= 0)
        ::close(fd);
}

// The count once it has not changed for three readings 20 ms apart.
int settled_descriptors(pid_t pid)
{
    int last = -2, same = 0;
    // The first reading never matches -2, so the earliest return is after four equal readings, 80
    // ms; a count that keeps moving ends the loop after 250 readings, about 5 s.
    for (int i = 0; i < 250 && same < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int now = open_descriptors(pid);
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

} // namespace

int descriptors_at_rest(const SecureWorld& world)
{
    // A connection still finishing when the loop wakes is closed at the next wake: wake it
    // until two wakes in a row find the same count.
    int previous = -1;
    for (int round = 0; round < 10; ++round) {
        wake_daemon(world);
        const int now = settled_descriptors(world.pid());
        if (now == previous)
            return now;
        previous = now;
    }
    // Ten wakes without two equal counts in a row: the latest count is returned.
    return previous;
}

std::vector<std::string> entries_of(const std::string& directory)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(directory.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        ::closedir(d);
    }
    // readdir promises no order.
    std::sort(names.begin(), names.end());
    return names;
}

uint64_t blob_counter(const std::string& blob)
{
    uint64_t counter = 0;
    // Bytes 01 02 at the end of the field add up to 258. The cast stops a char of 0x80 or more
    // from sign-extending over the higher bytes; at() throws if the blob is too short.
    for (size_t i = SEALING_TA_BLOB_COUNTER_OFFSET;
         i < SEALING_TA_BLOB_COUNTER_OFFSET + SEALING_TA_BLOB_COUNTER_SIZE; ++i)
        counter = counter << 8 | static_cast<uint8_t>(blob.at(i));
    return counter;
}

bool built_with_sanitizer()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

} // namespace reliability

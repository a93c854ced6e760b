// Shared pieces of the reliability tests: sizes that the long run turns up, figures the runs
// report, and what /proc says about a process.
#pragma once

#include "blackbox.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace reliability {

using namespace blackbox;

// A size of a test: `bounded` in CI, or KEYSTOW_RELIABILITY_<NAME> (scripts/reliability.sh sets
// them for the long run).
long scale(const char* name, long bounded);

// Prints "[figure] <name> = <value>" (collected by scripts/reliability.sh into RELIABILITY.md)
// and records it as a property of the test.
void figure(const std::string& name, const std::string& value);
void figure(const std::string& name, long value);

// The seed of a randomised test: KEYSTOW_RELIABILITY_SEED, or a fresh one; reported as a figure
// so that a failing run can be repeated.
uint64_t random_seed(const std::string& what);

// VmRSS of a process in KiB (0 if it cannot be read).
long resident_kib(pid_t pid);
// Open descriptors of a process (-1 if they cannot be listed).
int open_descriptors(pid_t pid);
// The daemon's open descriptors once it is idle. The daemon closes a finished connection when
// its accept loop next wakes, so the count is taken after waking it with a connection of
// our own that ends at once (which then stays counted, the same each time).
int descriptors_at_rest(const SecureWorld& world);
// Entries of a directory, sorted ("." and ".." left out).
std::vector<std::string> entries_of(const std::string& directory);

// The counter of a blob (big-endian, in its header); the blob must hold a whole header.
uint64_t blob_counter(const std::string& blob);

// True when built with AddressSanitizer or ThreadSanitizer: they reserve address space far
// beyond any RLIMIT_AS a test could set, and own the fault signals.
bool built_with_sanitizer();

} // namespace reliability

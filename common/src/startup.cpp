#include <common/output.h>
#include <common/startup.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace common {
namespace {

void ensure_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // Descriptors below `fd` are open, so open() hands back exactly `fd`.
        int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd)
            std::abort();
    }
}

// Addresses whose access means the main thread ran out of stack: the kernel keeps a gap
// below the lowest address the stack may grow to, and a fault lands there or just above.
uintptr_t guard_low = 0;
uintptr_t guard_high = 0;

constexpr uintptr_t STACK_GUARD_GAP = uintptr_t{1} << 20;
constexpr size_t ALTERNATE_STACK_SIZE = 64 * 1024;
alignas(16) unsigned char alternate_stack[ALTERNATE_STACK_SIZE];

void on_fault(int signal_number, siginfo_t* info, void*)
{
    auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (address >= guard_low && address < guard_high) {
        static const char message[] = "\nthread 'main' has overflowed its stack\n"
                                      "fatal runtime error: stack overflow, aborting\n";
        (void)!::write(STDERR_FILENO, message, sizeof message - 1);
        std::abort();
    }
    // Any other fault: restore the default action; returning re-runs the faulting access.
    ::signal(signal_number, SIG_DFL);
}

// The lowest address the main thread's stack may grow to. The kernel lets it grow to the
// size limit below its top, and the top is the end of the page holding the program's file
// name (AT_EXECFN), which it copies there first. Asking pthread_getattr_np instead reads
// /proc/self/maps, which costs more than the rest of the start-up; it is still the way when
// the stack has no limit.
std::optional<uintptr_t> lowest_stack_address(uintptr_t page)
{
    struct rlimit limit {};
    const auto* file_name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (file_name && ::getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        auto top = reinterpret_cast<uintptr_t>(file_name) + std::strlen(file_name) + 1;
        top = (top + page - 1) / page * page;
        const auto size = static_cast<uintptr_t>(limit.rlim_cur) / page * page;
        return top > size ? top - size : 0;
    }
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) != 0)
        return std::nullopt;
    void* lowest = nullptr;
    size_t size = 0;
    int got = ::pthread_attr_getstack(&attributes, &lowest, &size);
    ::pthread_attr_destroy(&attributes);
    if (got != 0)
        return std::nullopt;
    return reinterpret_cast<uintptr_t>(lowest);
}

void install_stack_overflow_guard()
{
    long page_size = ::sysconf(_SC_PAGESIZE);
    const auto page = static_cast<uintptr_t>(page_size > 0 ? page_size : 4096);
    auto low = lowest_stack_address(page);
    if (!low)
        return;
    guard_low = *low > STACK_GUARD_GAP ? *low - STACK_GUARD_GAP : 0;
    guard_high = *low + page;

    stack_t alternate{};
    alternate.ss_sp = alternate_stack;
    alternate.ss_size = sizeof alternate_stack;
    if (::sigaltstack(&alternate, nullptr) != 0)
        return;
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, nullptr);
    ::sigaction(SIGBUS, &action, nullptr);
}

} // namespace

void start_process()
{
    ensure_standard_descriptors();
    ::signal(SIGPIPE, SIG_IGN);
    install_stack_overflow_guard();
}

int finish_process(int status)
{
    (void)flush_stdout();
    return status;
}

} // namespace common

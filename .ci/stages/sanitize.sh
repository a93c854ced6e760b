#!/usr/bin/env bash
# Sanitizer and memory-checker runs, each in a build directory of its own:
#   asan      the whole suite (ctest) under AddressSanitizer + UndefinedBehaviorSanitizer:
#             the programs, the access layer, libteec, the daemon and its TAs, the tests
#   tsan      the daemon serving concurrent clients, tee::TeeContext shared by threads and
#             a TA's sessions opened while its instance panics, under ThreadSanitizer
#   valgrind  the black-box cases of keystow and bumpcheck, each program run under valgrind
#             memcheck: no error, no definite or indirect leak
# Usage: .ci/stages/sanitize.sh [asan|tsan|valgrind]...   (default: all three)
# Every sanitizer finding fails the run: the settings stop at the first one, and the reports
# of processes nobody waits for (the daemon) go to files that must hold none
# (scripts/lib/sanitizer-reports.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/install.sh"
source "$root/scripts/lib/sanitizer-reports.sh"
ci_install cmake g++ make pkg-config libfmt-dev libssl-dev libgtest-dev valgrind
jobs=$(nproc)

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(asan tsan valgrind)

build() { # build DIR SANITIZERS [TARGET...]
    local dir=$1 sanitize=$2
    shift 2
    # -O1 -g1: quick to build, fast enough to run, and line numbers in every report.
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
        -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DKEYSTOW_SANITIZE="$sanitize" >/dev/null
    if [ $# -eq 0 ]; then
        cmake --build "$dir" -j"$jobs"
    else
        cmake --build "$dir" -j"$jobs" --target "$@"
    fi
}

for stage in "${stages[@]}"; do
    case $stage in
    asan)
        dir=$root/build-asan
        build "$dir" address,undefined
        reports=$(sanitizer_report_dir "$dir")
        ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan" \
        UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
            ctest --test-dir "$dir" --output-on-failure -j"$jobs"
        sanitizer_check_reports "$reports"
        ;;
    tsan)
        dir=$root/build-tsan
        build "$dir" thread keystow-teed keystow bumpcheck reliability_tests emulator_tests ta_host_tests
        reports=$(sanitizer_report_dir "$dir")
        # The threads of one context, the daemon under concurrent clients (8 of them) and at its
        # limits (connection cap, memory budget, timeouts), and the library's own threaded test.
        export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"
        "$dir/tests/reliability/reliability_tests" --gtest_filter='TeeContextThreads.*:Clients/Load.*/8:HostileClients.*'
        "$dir/tests/emulator/emulator_tests" --gtest_filter='ClientApi.ThreadsShareOneContextWithSessionsOfTheirOwn:HostileClients.*:ConnectionLimits.*'
        # Sessions opened on an instance while calls on it panic.
        "$dir/tests/ta_host/ta_host_tests" --gtest_filter='TaHostTest.SessionsOpenWhileTheirInstancePanics'
        unset TSAN_OPTIONS
        sanitizer_check_reports "$reports"
        ;;
    valgrind)
        # An existing plain build may be reused (CI: VALGRIND_BUILD_DIR=build, made by test.sh).
        dir=${VALGRIND_BUILD_DIR:-$root/build-rel}
        case $dir in /*) ;; *) dir=$root/$dir ;; esac
        cmake -S "$root" -B "$dir" -DKEYSTOW_SANITIZE= >/dev/null
        cmake --build "$dir" -j"$jobs" --target keystow bumpcheck keystow-teed blackbox_tests
        # EverySingleBitFlipIsRefused is the one refused-unseal path 456 times over (minutes
        # under valgrind); the other cases take that path too. --fair-sched=yes: valgrind runs
        # one thread at a time, and by default a thread that spins (the hostile client's,
        # changing memory during a call) can keep the others from running for so long that
        # the emulated secure world gives up on the call's answer (its 60 s frame timeout).
        KEYSTOW_TEST_WRAPPER="$(command -v valgrind) --quiet --fair-sched=yes --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect --track-fds=no" \
            ctest --test-dir "$dir" -L blackbox -E EverySingleBitFlipIsRefused --output-on-failure -j"$jobs" --timeout 900
        ;;
    *)
        echo "unknown stage '$stage' (asan, tsan, valgrind)" >&2
        exit 2
        ;;
    esac
done

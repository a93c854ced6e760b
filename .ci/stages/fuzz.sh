#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a bounded time, starting
# from its corpus in fuzz/corpus/<target>/. Every file of a corpus (the crash regressions
# among them) is replayed first; a crash, a leak, a failed property check or a timeout fails
# the run, and the input that caused it is kept in build-fuzz/artifacts/.
# Usage: .ci/stages/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]    (default: 45 s, every target)
# New inputs a run finds go to build-fuzz/new-corpus/<target>; fold them into the kept corpus
# with: build-fuzz/fuzz/<target> -merge=1 fuzz/corpus/<target> build-fuzz/new-corpus/<target>
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/install.sh"
# clang 16: the first of Debian 12's that builds code using std::expected (clang 14 cannot).
ci_install cmake make clang-16 libclang-rt-16-dev pkg-config libfmt-dev libssl-dev
seconds=${1:-45}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(blob_header_fuzz info_reply_fuzz uuid_text_fuzz utf8_fuzz
                                     daemon_messages_fuzz client_reply_fuzz unseal_blob_fuzz)

dir=$root/build-fuzz
cmake -S "$root" -B "$dir" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYSTOW_SANITIZE=address,undefined -DKEYSTOW_FUZZ=ON \
    -DKEYSTOW_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"

mkdir -p "$dir/artifacts"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
failed=()
for target in "${targets[@]}"; do
    corpus=$root/fuzz/corpus/$target
    new=$dir/new-corpus/$target
    mkdir -p "$corpus" "$new"
    log=$dir/$target.log
    if "$dir/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/$target-" "$new" "$corpus" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        inputs=$(find "$corpus" "$new" -type f | wc -l)
        echo "[figure] fuzz $target: $runs executions in $seconds s, $inputs corpus inputs, no finding"
    else
        echo "FUZZ FAILURE: $target (log: $log)" >&2
        tail -n 40 "$log" >&2
        failed+=("$target")
    fi
done
if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz targets with findings: ${failed[*]}; inputs in $dir/artifacts/" >&2
    exit 1
fi
echo "${#targets[@]} passed, 0 failed"

#!/usr/bin/env bash
# The long runs behind the figures of RELIABILITY.md: the reliability tests at full size (the
# whole fault matrix, hundreds of secure-world kills, hundreds of keystow kills, heavier load,
# more threads), then every fuzz target for longer. Prints the figures and writes them to
# build-rel/reliability-figures.txt.
#
# Usage: scripts/reliability.sh [FUZZ_SECONDS_PER_TARGET]   (default 120; 0 skips fuzzing)
# KEYSTOW_RELIABILITY_SEED fixes the seed of the randomised tests (each run prints its seeds).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
fuzz_seconds=${1:-120}
dir=$root/build-rel
figures=$dir/reliability-figures.txt

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(nproc)" --target reliability_tests keystow bumpcheck keystow-teed

export KEYSTOW_RELIABILITY_FAULT_STRIDE=1    # every code x every origin x every step
export KEYSTOW_RELIABILITY_DAEMON_KILLS=300
export KEYSTOW_RELIABILITY_KEYSTOW_KILLS=300
export KEYSTOW_RELIABILITY_LOAD_OPS_8=40
export KEYSTOW_RELIABILITY_LOAD_OPS_64=8
export KEYSTOW_RELIABILITY_THREADS=16
export KEYSTOW_RELIABILITY_THREAD_ROUNDS=100

log=$dir/reliability-long.log
start=$(date +%s)
status=0
"$dir/tests/reliability/reliability_tests" 2>&1 | tee "$log" || status=$?
{
    echo "# scripts/reliability.sh, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, $(( $(date +%s) - start )) s"
    grep '^\[figure\]' "$log" | sed 's/^\[figure\] //'
} >"$figures"
if [ "$status" -ne 0 ]; then
    echo "reliability tests failed (log: $log)" >&2
    exit 1
fi

if [ "$fuzz_seconds" -gt 0 ]; then
    "$root/.ci/stages/fuzz.sh" "$fuzz_seconds" | tee -a "$log"
    grep '^\[figure\] fuzz' "$log" | sed 's/^\[figure\] //' >>"$figures"
fi
echo "figures: $figures"
cat "$figures"

#!/usr/bin/env bash
# What each lever bought: builds the given commits side by side and runs the pairs that have a
# target (against the floor and a bare start) and the memory figures on each, then writes one
# table comparing them (bench/results/levers.md, raw figures under bench/results/levers/).
#
#   bench/levers.sh LABEL=COMMIT...      e.g. bench/levers.sh before=5c355ef after=HEAD
#
# Each commit is exported with git archive and built RelWithDebInfo under $TMPDIR (default
# /var/tmp); the benchmark tools and the reference programs (noop, floor) are this checkout's,
# built once: they do not depend on the commit, and older commits cannot build them.
# KEYSTOW_BENCH_ROUNDS and KEYSTOW_BENCH_QUICK apply as in run.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || { echo "usage: bench/levers.sh LABEL=COMMIT..." >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/var/tmp}/keystow-levers.XXXXXX")
trap 'rm -rf "$work"' EXIT
out="$root/bench/results/levers"
mkdir -p "$out"

echo "== building the reference programs" >&2
cmake -S "$root" -B "$work/tools" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYSTOW_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/tools" -j2 --target noop floor >/dev/null

labels=()
for pair in "$@"; do
  label=${pair%%=*}
  commit=${pair#*=}
  labels+=("$label")
  echo "== $label: building $commit" >&2
  mkdir -p "$work/$label/src"
  git -C "$root" archive "$commit" | tar -x -C "$work/$label/src"
  cmake -S "$work/$label/src" -B "$work/$label/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKEYSTOW_BUILD_TESTS=OFF >/dev/null
  KEYSTOW_BENCH_BUILD="$work/$label/build" KEYSTOW_BENCH_TOOLS="$work/tools/bench" KEYSTOW_BENCH_SCOPE=floor \
    KEYSTOW_BENCH_RESULTS="$out/$label" \
    KEYSTOW_BENCH_LABEL="$label: commit $(git -C "$root" rev-parse --short "$commit")" \
    "$root/bench/run.sh" >/dev/null
done

args=()
for label in "${labels[@]}"; do
  args+=("$label=$out/$label/raw")
done
python3 "$root/bench/report.py" --compare "${args[@]}" >"$root/bench/results/levers.md"
cat "$root/bench/results/levers.md"

#!/usr/bin/env bash
# The side-by-side benchmark: keystow and bumpcheck against a floor program of their own, a
# bare process start and the encryption tools Debian ships, all in one run.
#
#   bench/run.sh            # as root it installs what is missing (hyperfine, age, openssl,
#                           # systemd, time); as another user it names what is missing
#
# Writes bench/results/latest.md (the table) and bench/results/raw/ (hyperfine's JSON exports,
# the memory and throughput figures, the machine). Settings, from the environment:
#   KEYSTOW_BENCH_BUILD   build directory (default: build-perf; configured RelWithDebInfo and
#                         built here if needed)
#   KEYSTOW_BENCH_TOOLS   where noop, floor, parallel and tee_load are (default: built in the
#                         build directory; bench/levers.sh builds them once from this checkout)
#   KEYSTOW_BENCH_ROUNDS  rounds per pair (default 5): each round runs both commands of a pair
#                         back to back, in alternating order, and gives one ratio of medians
#   KEYSTOW_BENCH_QUICK=1 fewer runs per round, for trying the script out
#   KEYSTOW_BENCH_SCOPE   full (default), or floor: only the pairs with a target (the floor
#                         and the bare start) and memory, as bench/levers.sh uses it
#   KEYSTOW_BENCH_RESULTS where to write (default bench/results)
#   KEYSTOW_BENCH_LABEL   what the build is, for the table (default: the commit)
#   TMPDIR                where the work directory goes (default /var/tmp: a disk, since
#                         fsync is part of what is measured)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench="$root/bench"
build=${KEYSTOW_BENCH_BUILD:-$root/build-perf}
rounds=${KEYSTOW_BENCH_ROUNDS:-5}
quick=${KEYSTOW_BENCH_QUICK:-0}
scope=${KEYSTOW_BENCH_SCOPE:-full}
results=${KEYSTOW_BENCH_RESULTS:-$bench/results}
raw="$results/raw"

say() { printf '== %s\n' "$*" >&2; }

# --- tools -------------------------------------------------------------------------------
# shellcheck source=scripts/lib/install.sh
. "$root/scripts/lib/install.sh"
# Not root: the missing are named, and the run goes on without the optional ones (the peers,
# /usr/bin/time).
if ! ci_install hyperfine age openssl systemd time python3 cmake; then
  [ "$(id -u)" -ne 0 ] || exit 1
  for tool in hyperfine python3 cmake; do
    command -v "$tool" >/dev/null || exit 1
  done
fi

# --- build -------------------------------------------------------------------------------
if [ ! -f "$build/CMakeCache.txt" ]; then
  say "configuring $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# The benchmark's own programs (bench/CMakeLists.txt) come from the same build, with the
# same flags, unless KEYSTOW_BENCH_TOOLS names where they were built.
targets=(keystow bumpcheck keystow-teed teec)
bin=${KEYSTOW_BENCH_TOOLS:-}
if [ -z "$bin" ]; then
  targets+=(noop floor parallel tee_load)
  bin="$build/bench"
fi
say "building ${targets[*]}"
cmake --build "$build" -j2 --target "${targets[@]}" >/dev/null
tools=(noop floor)
[ "$scope" = full ] && tools+=(parallel tee_load)
for tool in "${tools[@]}"; do
  [ -x "$bin/$tool" ] || { echo "no $bin/$tool" >&2; exit 1; }
done

keystow="$build/keystow/keystow"
bumpcheck="$build/bumpcheck/bumpcheck"
teed="$build/emulator/keystow-teed"

# --- a private secure world --------------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/var/tmp}/keystow-bench.XXXXXX")
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 0700 "$work/tee"
export KEYSTOW_TEE_SOCKET="$work/tee/socket"
unset KEYSTOW_TEE_TRACE
"$teed" --socket "$KEYSTOW_TEE_SOCKET" --state-dir "$work/state" --background --pidfile "$work/teed.pid" \
  2>>"$work/teed.log"
daemon_pid=$(cat "$work/teed.pid")
"$keystow" provision >/dev/null

rm -rf "$raw"
mkdir -p "$raw"

# --- the machine -------------------------------------------------------------------------
{
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "build: ${KEYSTOW_BENCH_LABEL:-commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$root" diff --quiet HEAD -- 2>/dev/null || echo ' (with local changes)')} ($build)"
  echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores"
  echo "memory: $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo)"
  echo "kernel: $(uname -sr)"
  echo "transparent huge pages: $(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || echo unknown) (shmem: $(cat /sys/kernel/mm/transparent_hugepage/shmem_enabled 2>/dev/null || echo unknown))"
  echo "work directory filesystem: $(stat -f -c %T "$work") ($(df --output=source "$work" | tail -1))"
  echo "compiler: $(g++ --version | head -1)"
  echo "hyperfine: $(hyperfine --version)"
  echo "openssl: $(openssl version 2>/dev/null || echo absent)"
  echo "age: $(age --version 2>/dev/null || echo absent)"
  echo "systemd-creds: $(systemd-creds --version 2>/dev/null | head -1 || echo absent)"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "keystow links libcrypto: $(ldd "$keystow" | grep -q libcrypto && echo yes || echo no)"
  echo "bumpcheck links libcrypto: $(ldd "$bumpcheck" | grep -q libcrypto && echo yes || echo no)"
} >"$raw/machine.txt"

# --- inputs ------------------------------------------------------------------------------
sizes=(4k 1m 64m)
declare -A bytes=([4k]=4096 [1m]=1048576 [64m]=67108864)
mkdir "$work/ks" "$work/floor" "$work/peer"
for s in "${sizes[@]}"; do
  head -c "${bytes[$s]}" /dev/urandom >"$work/ks/f$s"
  cp "$work/ks/f$s" "$work/floor/f$s"
  cp "$work/ks/f$s" "$work/peer/f$s"
  "$keystow" seal "$work/ks/f$s" >/dev/null
done

# Peers: openssl enc (no AEAD mode there: AES-256-CBC, key from a password file with PBKDF2),
# age with an identity file, systemd-creds with the host key.
have_openssl=0 have_age=0 have_creds=0 creds_note=""
if command -v openssl >/dev/null; then
  head -c 32 /dev/urandom | base64 >"$work/peer/password"
  have_openssl=1
fi
if command -v age >/dev/null && command -v age-keygen >/dev/null; then
  age-keygen -o "$work/peer/identity" 2>/dev/null
  have_age=1
fi
if command -v systemd-creds >/dev/null; then
  if systemd-creds encrypt --with-key=host "$work/peer/f4k" "$work/peer/probe.cred" 2>"$work/creds.err" &&
    systemd-creds decrypt --with-key=host "$work/peer/probe.cred" - 2>>"$work/creds.err" | cmp -s - "$work/peer/f4k"; then
    have_creds=1
  else
    creds_note="systemd-creds does not run here: $(tail -1 "$work/creds.err")"
  fi
else
  creds_note="systemd-creds is not installed"
fi
# systemd-creds (252) encrypts up to 1 MiB of plaintext, but decrypts only credentials of up
# to 1152 KiB, which the base64 form of 1 MiB exceeds.
creds_encrypts() { [ "${bytes[$1]}" -le 1048576 ]; }
creds_decrypts() { [ "${bytes[$1]}" -le 786432 ]; }
for s in "${sizes[@]}"; do
  p="$work/peer/f$s"
  [ $have_openssl = 1 ] && openssl enc -e -aes-256-cbc -pbkdf2 -pass "file:$work/peer/password" -in "$p" -out "$p.enc"
  [ $have_age = 1 ] && age -e -i "$work/peer/identity" -o "$p.age" "$p"
  [ $have_creds = 1 ] && creds_encrypts "$s" && systemd-creds encrypt --with-key=host "$p" "$p.cred" 2>/dev/null
done
echo "$creds_note" >"$raw/notes.txt"

# --- paired timings ----------------------------------------------------------------------
# pair ID TARGET SUBJECT_NAME SUBJECT_COMMAND REFERENCE_NAME REFERENCE_COMMAND
# (any_status=1 pair ...: a command that fails on purpose is timed all the same)
# Each round is one hyperfine run of both commands; the order alternates between rounds.
runs_for() {
  case "$1" in
    64m) [ "$quick" = 1 ] && echo 2 || echo 5 ;;
    1m) [ "$quick" = 1 ] && echo 5 || echo 15 ;;
    *) [ "$quick" = 1 ] && echo 5 || echo 25 ;;
  esac
}
pair() {
  local id=$1 target=$2 size=$3 subject_name=$4 subject=$5 reference_name=$6 reference=$7
  local runs
  runs=$(runs_for "$size")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$id" "$target" "$size" "$subject_name" "$subject" \
    "$reference_name" "$reference" >>"$raw/pairs.tsv"
  say "$id: $subject_name vs $reference_name ($rounds rounds of $runs runs)"
  for round in $(seq 1 "$rounds"); do
    local first=("-n" "$subject_name" "$subject") second=("-n" "$reference_name" "$reference")
    if [ $((round % 2)) = 0 ]; then
      first=("-n" "$reference_name" "$reference")
      second=("-n" "$subject_name" "$subject")
    fi
    hyperfine -N --style basic --output=null --warmup 1 --runs "$runs" ${any_status:+--ignore-failure} \
      --export-json "$raw/$id.r$round.json" "${first[@]}" "${second[@]}" >>"$raw/hyperfine.log" 2>&1
  done
}
: >"$raw/pairs.tsv"

ks=$work/ks fl=$work/floor pe=$work/peer
openssl_seal() { echo "openssl enc -e -aes-256-cbc -pbkdf2 -pass file:$pe/password -in $pe/f$1 -out $pe/f$1.enc"; }
openssl_unseal() { echo "openssl enc -d -aes-256-cbc -pbkdf2 -pass file:$pe/password -in $pe/f$1.enc"; }
for s in "${sizes[@]}"; do
  target=1.2
  [ "$s" = 64m ] && target=1.3
  pair "seal-$s-floor" "$target" "$s" "keystow seal" "$keystow seal $ks/f$s" "floor seal" "$bin/floor seal $fl/f$s"
  pair "unseal-$s-floor" "$target" "$s" "keystow unseal" "$keystow unseal $ks/f$s.blob" "floor unseal" \
    "$bin/floor unseal $ks/f$s.blob"
  [ "$scope" = full ] || continue
  if [ $have_openssl = 1 ]; then
    pair "seal-$s-openssl" - "$s" "keystow seal" "$keystow seal $ks/f$s" "openssl enc -e" "$(openssl_seal "$s")"
    pair "unseal-$s-openssl" - "$s" "keystow unseal" "$keystow unseal $ks/f$s.blob" "openssl enc -d" \
      "$(openssl_unseal "$s")"
  fi
  if [ $have_age = 1 ]; then
    pair "seal-$s-age" - "$s" "keystow seal" "$keystow seal $ks/f$s" "age -e" \
      "age -e -i $pe/identity -o $pe/f$s.age $pe/f$s"
    pair "unseal-$s-age" - "$s" "keystow unseal" "$keystow unseal $ks/f$s.blob" "age -d" \
      "age -d -i $pe/identity $pe/f$s.age"
  fi
  if [ $have_creds = 1 ]; then
    if creds_encrypts "$s"; then
      pair "seal-$s-creds" - "$s" "keystow seal" "$keystow seal $ks/f$s" "systemd-creds encrypt" \
        "systemd-creds encrypt --with-key=host $pe/f$s $pe/f$s.cred"
    else
      echo "systemd-creds encrypt at ${bytes[$s]} B: over its 1 MiB limit for plaintexts" >>"$raw/notes.txt"
    fi
    if creds_decrypts "$s"; then
      pair "unseal-$s-creds" - "$s" "keystow unseal" "$keystow unseal $ks/f$s.blob" "systemd-creds decrypt" \
        "systemd-creds decrypt --with-key=host $pe/f$s.cred -"
    else
      echo "systemd-creds decrypt at ${bytes[$s]} B: its credential is over the 1152 KiB it decrypts" >>"$raw/notes.txt"
    fi
  fi
done
pair start-bumpcheck 1.3 - bumpcheck "$bumpcheck" "process start" "$bin/noop"
pair start-info 1.3 - "keystow info" "$keystow info" "process start" "$bin/noop"
# An unknown subcommand never reaches the TEE: what is left is loading and starting keystow.
any_status=1 pair start-only 1.2 - "keystow (unknown subcommand)" "$keystow start-only" "process start" "$bin/noop"
pair start-selftest 3 - "keystow selftest" "$keystow selftest" "process start" "$bin/noop"

# --- throughput --------------------------------------------------------------------------
# 8 clients at once. The secure world keeps up if it serves keystow lifecycles at least as
# fast as 8 workers can merely start keystow (an unknown subcommand: everything is loaded,
# nothing reaches the TEE).
if [ "$scope" = full ]; then
  say "throughput with 8 concurrent clients"
  seconds=5
  [ "$quick" = 1 ] && seconds=2
  for w in 0 1 2 3 4 5 6 7; do
    cp "$ks/f4k" "$ks/t4k-$w"
    cp "$ks/f4k" "$fl/t4k-$w"
  done
  "$bin/parallel" --any-status 8 "$seconds" "$keystow" start-only >"$raw/throughput-start.json"
  "$bin/parallel" 8 "$seconds" "$bin/noop" >"$raw/throughput-noop.json"
  "$bin/parallel" 8 "$seconds" "$keystow" seal "$ks/t4k-{w}" ::: "$keystow" unseal "$ks/t4k-{w}.blob" \
    >"$raw/throughput-keystow.json"
  "$bin/parallel" 8 "$seconds" "$bin/floor" seal "$fl/t4k-{w}" ::: "$bin/floor" unseal "$fl/t4k-{w}.blob" \
    >"$raw/throughput-floor.json"
  "$bin/tee_load" 8 "$seconds" >"$raw/throughput-tee.json"
fi

# --- memory ------------------------------------------------------------------------------
# Client: peak resident size from /usr/bin/time -v. Daemon: VmRSS before, the peak during
# the call (VmHWM after resetting it through clear_refs), VmRSS after.
say "peak memory"
status_kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$daemon_pid/status"; }
printf 'size\tcommand\tinput_bytes\toutput_bytes\tclient_peak_kib\tdaemon_before_kib\tdaemon_peak_kib\tdaemon_after_kib\n' \
  >"$raw/memory.tsv"
measure_memory() {
  local size=$1 name=$2 input=$3 output_bytes=$4
  shift 4
  local before peak after client
  before=$(status_kib VmRSS)
  echo 5 >"/proc/$daemon_pid/clear_refs" 2>/dev/null || true
  /usr/bin/time -f '%M' -o "$work/time.out" "$@" >/dev/null 2>&1
  client=$(tail -1 "$work/time.out")
  peak=$(status_kib VmHWM)
  sleep 0.2 # the connection's thread ends just after the client does
  after=$(status_kib VmRSS)
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$size" "$name" "$(stat -c %s "$input")" "$output_bytes" "$client" \
    "$before" "$peak" "$after" >>"$raw/memory.tsv"
}
for s in "${sizes[@]}"; do
  # Twice each: the first call of a size may grow the daemon's allocator once.
  for _ in 1 2; do
    measure_memory "$s" seal "$ks/f$s" $((bytes[$s] + 52)) "$keystow" seal "$ks/f$s"
    measure_memory "$s" unseal "$ks/f$s.blob" "${bytes[$s]}" "$keystow" unseal "$ks/f$s.blob"
  done
  measure_memory "$s" "floor seal" "$fl/f$s" "${bytes[$s]}" "$bin/floor" seal "$fl/f$s"
done

echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$raw/machine.txt"

# --- the table ---------------------------------------------------------------------------
python3 "$bench/report.py" "$raw" >"$results/latest.md"
say "wrote $results/latest.md"
cat "$results/latest.md"

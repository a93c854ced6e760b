#!/usr/bin/env bash
# The Debian packages, as a user gets them: builds them from a configured build tree with
# CPack, unpacks them into a scratch root with dpkg -x (nothing is installed on this
# machine), starts the unpacked daemon with the unpacked start script on a private socket
# and state directory, and runs the unpacked programs against it with LD_LIBRARY_PATH
# pointing at the unpacked libteec.
#
# Usage: package_test.sh BUILD_DIR     (configured with -DCMAKE_INSTALL_PREFIX=/usr)
set -euo pipefail

build=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/keystow-package-test.XXXXXX")
pidfile=$scratch/keystow-teed.pid

stop_daemon() {
    [ -s "$pidfile" ] || return 0
    local pid
    pid=$(cat "$pidfile")
    kill -TERM "$pid" 2>/dev/null || return 0
    # Not our child (it detached): poll until it is gone, for at most 30 s.
    for _ in $(seq 300); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    echo "keystow-teed (pid $pid) did not stop on SIGTERM" >&2
    kill -KILL "$pid" 2>/dev/null || true
    return 1
}
trap 'stop_daemon || true; rm -rf "$scratch"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# expect_equal WHAT EXPECTED ACTUAL
expect_equal() {
    if [ "$2" != "$3" ]; then
        fail "$1: expected [$2], got [$3]"
    fi
}

# --- build and inspect the packages ------------------------------------------------------
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/packages" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log" >&2
    echo "FAIL: cpack could not build the packages" >&2
    exit 1
fi
arch=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$arch" ] || arch=$(dpkg --print-architecture)
programs_deb=$(echo "$scratch"/packages/keystow_*_"$arch".deb)
emulator_deb=$(echo "$scratch"/packages/keystow-emulator_*_"$arch".deb)
for deb in "$programs_deb" "$emulator_deb"; do
    [ -f "$deb" ] || { echo "FAIL: no package $deb; built: $(ls "$scratch/packages")" >&2; exit 1; }
done

# contents PACKAGE: its regular files and links, one path a line, without the leading '.'
contents() { dpkg-deb --fsys-tarfile "$1" | tar -t | sed -n 's|^\./|/|p' | grep -v '/$' | sort; }
programs_files=$(contents "$programs_deb")
emulator_files=$(contents "$emulator_deb")
multiarch=$(echo "$emulator_files" | sed -n 's|^/usr/lib/\(.*\)/\{0,1\}libteec\.so\.1$|\1|p')
libdir=/usr/lib${multiarch:+/$multiarch}
libdir=${libdir%/}

sorted_lines() { printf '%s\n' "$@" | sort; }
expect_equal "files of the keystow package" "$(sorted_lines \
    /usr/bin/bumpcheck \
    /usr/bin/keystow \
    /usr/share/bash-completion/completions/keystow \
    /usr/share/man/man1/bumpcheck.1.gz \
    /usr/share/man/man1/keystow.1.gz)" "$programs_files"
expect_equal "files of the keystow-emulator package" "$(sorted_lines \
    /usr/bin/keystow-teed \
    /usr/bin/keystow-teed-start \
    /usr/include/tee_client_api.h \
    "$libdir/libteec.so" \
    "$libdir/libteec.so.1" \
    "$libdir/libteec.so.1.0.0" \
    "$libdir/pkgconfig/teec.pc" \
    /usr/lib/keystow-teed/ta/0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10.so \
    /usr/lib/keystow-teed/ta/3f7a1c92-5d84-4b6e-8f21-9c0d5e6b7a31.so \
    /usr/lib/systemd/system/keystow-teed.service)" "$emulator_files"

expect_equal "architecture of keystow" "$arch" "$(dpkg-deb -f "$programs_deb" Architecture)"
expect_equal "architecture of keystow-emulator" "$arch" "$(dpkg-deb -f "$emulator_deb" Architecture)"
version=$(dpkg-deb -f "$emulator_deb" Version)
depends=$(dpkg-deb -f "$programs_deb" Depends)
for needed in "keystow-emulator (= $version)" libc6; do
    case ", $depends," in
    *", $needed"[\ ,]*) ;;
    *) fail "keystow does not depend on $needed: Depends: $depends" ;;
    esac
done
# The C++ run-time and {fmt} are linked into the programs.
for linked_in in libfmt9 libuuid1 libstdc++6 libgcc-s1; do
    case ", $depends," in
    *", $linked_in"[\ ,]*) fail "keystow depends on $linked_in: Depends: $depends" ;;
    esac
done
case ", $(dpkg-deb -f "$emulator_deb" Depends)," in
*", libssl3 "*) ;;
*) fail "keystow-emulator does not depend on libssl3" ;;
esac

# --- unpack and check the installed text files -------------------------------------------
root=$scratch/root
dpkg -x "$programs_deb" "$root"
dpkg -x "$emulator_deb" "$root"

for page in keystow bumpcheck; do
    gzip -t "$root/usr/share/man/man1/$page.1.gz" || fail "$page.1.gz is not a valid gzip file"
    zcat "$root/usr/share/man/man1/$page.1.gz" | grep -q '^\.SH EXIT STATUS' || fail "$page.1 has no EXIT STATUS section"
done
grep -qx 'ExecStart=/usr/bin/keystow-teed --background .*' "$root/usr/lib/systemd/system/keystow-teed.service" ||
    fail "the unit does not start /usr/bin/keystow-teed: $(grep ExecStart "$root/usr/lib/systemd/system/keystow-teed.service")"
teec_pc() { PKG_CONFIG_PATH='' PKG_CONFIG_LIBDIR="$root$libdir/pkgconfig" pkg-config "$@" teec; }
expect_equal "libdir of teec.pc" "$libdir" "$(teec_pc --variable=libdir)"
expect_equal "includedir of teec.pc" "/usr/include" "$(teec_pc --variable=includedir)"
expect_equal "libraries of teec.pc" "-lteec" "$(teec_pc --libs-only-l | sed 's/ *$//')"
completions=$(bash -c 'source "$1"; COMP_WORDS=(keystow s); COMP_CWORD=1; _keystow; echo "${COMPREPLY[*]}"' _ \
    "$root/usr/share/bash-completion/completions/keystow")
expect_equal "completion of 'keystow s'" "selftest seal" "$completions"

# --- run the unpacked programs against the unpacked secure world --------------------------
socket=$scratch/run/socket
state=$scratch/state
client_env=(env -i PATH=/usr/bin:/bin KEYSTOW_TEE_SOCKET="$socket" LD_LIBRARY_PATH="$root$libdir")
keystow=$root/usr/bin/keystow
start=(timeout 60 "$root/usr/bin/keystow-teed-start" --socket "$socket" --state-dir "$state" --pidfile "$pidfile")

# The daemon's start-up messages go to the start script's standard error, kept here; once it
# listens it logs to its state directory and holds no pipe of ours.
log=$scratch/keystow-teed.log
started=$(env -i PATH=/usr/bin:/bin "${start[@]}" 2>>"$log") || {
    echo "FAIL: start script exited with $?: $started $(cat "$log")" >&2
    exit 1
}
expect_equal "first start" "keystow-teed: started" "$started"
[ -S "$socket" ] || { echo "FAIL: no socket at $socket after the start script returned" >&2; exit 1; }
again=$(env -i PATH=/usr/bin:/bin "${start[@]}" 2>>"$log") || fail "a second start script failed (status $?)"
expect_equal "second start" "keystow-teed: already running" "$again"

# The unpacked library is the one loaded, not one installed elsewhere on this machine.
# Asked of the program's own dynamic loader: under binfmt_misc, LD_TRACE_LOADED_OBJECTS
# would list QEMU's libraries instead.
loader=$(readelf -l "$keystow" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
loaded=$("${client_env[@]}" "$loader" --list "$keystow" | sed -n 's/^[[:space:]]*libteec\.so\.1 => \([^ ]*\).*/\1/p')
expect_equal "libteec loaded by keystow" "$root$libdir/libteec.so.1" "$loaded"

selftest=$("${client_env[@]}" timeout 120 "$keystow" selftest 2>&1) || fail "keystow selftest exited with $?: $selftest"
expect_equal "last line of the self-test" "KEYSTOW_ALL_OK" "$(echo "$selftest" | tail -n 1)"

bump=$("${client_env[@]}" timeout 60 "$root/usr/bin/bumpcheck" 2>&1) || fail "bumpcheck exited with $?: $bump"
expect_equal "bumpcheck" $'INC_VALUE: 41 -> 42\nALL OK' "$bump"

# Bytes that are not text (NUL, 0xff, no final newline) must come back exactly.
secret=$scratch/data/secret.bin
mkdir -p "$scratch/data"
printf 'db password\000\377\001 end' >"$secret"
size=$(stat -c %s "$secret")
sealed=$("${client_env[@]}" timeout 60 "$keystow" seal "$secret" 2>&1) || fail "keystow seal exited with $?: $sealed"
if [[ ! $sealed =~ ^seal:\ $size\ B\ -\>\ $secret\.blob\ \($((size + 52))\ B\),\ counter=[0-9]+$ ]]; then
    fail "seal printed [$sealed]"
fi
expect_equal "blob size" "$((size + 52))" "$(stat -c %s "$secret.blob" 2>/dev/null || echo none)"

unseal_check() { # WHAT
    local out=$scratch/unsealed
    if "${client_env[@]}" timeout 60 "$keystow" unseal "$secret.blob" >"$out" 2>"$scratch/unseal.err"; then
        cmp -s "$secret" "$out" || fail "$1: unsealed bytes differ from the original"
    else
        fail "$1: keystow unseal exited with $?: $(cat "$scratch/unseal.err")"
    fi
}
unseal_check "unseal"

# The key lives in the daemon's state directory: a new daemon on it still opens the blob.
stop_daemon || fail "the daemon did not stop"
[ ! -e "$socket" ] || fail "the socket is still there after the daemon stopped"
env -i PATH=/usr/bin:/bin "${start[@]}" >/dev/null 2>>"$log" || fail "restart exited with $?: $(cat "$log")"
unseal_check "unseal after a restart"

if [ "$failures" -ne 0 ]; then
    echo "package test: $failures check(s) failed" >&2
    exit 1
fi
echo "package test: the $arch packages build, unpack and run"

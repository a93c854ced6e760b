# shellcheck shell=bash
# Shared by scripts/build-optee-ta.sh and optee-machine/build.sh (sourced, not run): the
# pinned OP-TEE sources and the cache of what is built from them. The sourcing script
# defines say (one line of progress) and die (say, then exit 1).
#
#   OPTEE_SOURCES  the directory of the OP-TEE release tarballs: default ../shared/optee
#                  beside the repository; a tarball found there once is also kept in the
#                  cache (sources/), where clones elsewhere on the machine find it. Each is
#                  checked against the checksums pinned here, in optee-sources.sha256 (CONTRIBUTING.md, "The pinned OP-TEE
#                  sources", says where they come from).
#   KEYSTOW_CACHE  the cache (default /var/cache/keystow), kept across clones and runs.

optee_cache=${KEYSTOW_CACHE:-/var/cache/keystow}
optee_pinned_sums=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/optee-sources.sha256

# optee_sources ROOT: the directory of the pinned sources for the repository at ROOT.
optee_sources() {
    echo "${OPTEE_SOURCES:-$1/../shared/optee}"
}

# optee_fetch_hint SOURCES: what to fetch, from where, and where to put it.
optee_fetch_hint() {
    cat <<HINT
The pinned OP-TEE sources are looked for in \$OPTEE_SOURCES, else in ../shared/optee beside
the clone: here in $1 (then in $optee_cache/sources, where a run that found them keeps them). Put these release tarballs there, or set OPTEE_SOURCES to where they are:
  optee_os-4.10.0.tar.gz            git archive of tag 4.10.0 of github.com/OP-TEE/optee_os
  optee_client-4.10.0.tar.gz        git archive of tag 4.10.0 of github.com/OP-TEE/optee_client
  linux-6.1.194-drivers-tee.tar.gz  drivers/tee of Linux 6.1.194 as Debian ships it (linux-source-6.1)
Each must match $optee_pinned_sums; CONTRIBUTING.md, "The pinned OP-TEE sources", says how they are made.
HINT
}

# optee_checked_source SOURCES FILE [HINT]: prints the path of FILE, a pinned tarball, once
# its SHA-256 is the one pinned: SOURCES/FILE, else the copy the cache keeps of it (an earlier
# run on this machine, from a clone beside the sources, left it there; the checksum makes any
# place as good as another). HINT says how to do without it.
optee_checked_source() {
    local file=$1/$2 kept=$optee_cache/sources/$2 expected actual
    expected=$(awk -v f="$2" '$2 == f || $2 == "*" f { print $1 }' "$optee_pinned_sums")
    [ -n "$expected" ] || die "$optee_pinned_sums pins no $2"
    [ -f "$file" ] || file=$kept
    if [ ! -f "$file" ]; then
        say "missing $1/$2${3:+ ($3)}"
        optee_fetch_hint "$1" >&2
        exit 1
    fi
    actual=$(sha256sum "$file" | cut -d' ' -f1)
    [ "$actual" = "$expected" ] ||
        die "$file is not the pinned $2 (sha256 $actual; $optee_pinned_sums pins $expected)"
    if [ "$file" != "$kept" ] && [ ! -f "$kept" ]; then
        # Kept whole or not at all: copied beside it, then renamed.
        mkdir -p "$optee_cache/sources"
        cp "$file" "$kept.tmp-$$" && mv "$kept.tmp-$$" "$kept" || rm -f "$kept.tmp-$$"
    fi
    echo "$file"
}

# optee_cache_key WORD...: 16 hex digits of a hash over the words (file contents for files).
optee_cache_key() {
    local word
    for word in "$@"; do
        if [ -f "$word" ]; then sha256sum "$word" | cut -c1-64; else echo "$word"; fi
    done | sha256sum | cut -c1-16
}

# optee_cached LOCK NAME KEY COMMAND ARGS...: prints the cache entry $optee_cache/NAME-KEY,
# made by COMMAND OUT ARGS... when missing. Call it in $(...): it sets an exit trap.
# COMMAND builds OUT in a temporary directory beside the entry, renamed into place when
# complete: an entry only ever appears whole, so one that exists is used without waiting,
# and an interrupted build leaves none (the next build of NAME removes its remains). Its
# output goes to OUT/build.log; the end of it is shown when it fails. One build at a time
# under $optee_cache/LOCK; a run waiting there then finds the finished entry.
optee_cached() {
    local lock=$optee_cache/$1 name=$2 dir=$optee_cache/$2-$3
    shift 3
    if [ -d "$dir" ]; then
        say "$name: cached in $dir" >&2
        echo "$dir"
        return
    fi
    mkdir -p "$optee_cache"
    exec 9>"$lock"
    flock 9
    if [ -d "$dir" ]; then
        say "$name: cached in $dir" >&2
    else
        # Holding the lock, any temporary tree of NAME left is from an interrupted build.
        rm -rf "$optee_cache/.$name"-*.tmp
        local start=$SECONDS
        tmp=$(mktemp -d "$optee_cache/.$name-XXXXXX.tmp")
        trap 'rm -rf "$tmp"' EXIT
        say "$name: building into $dir" >&2
        if ! "$1" "$tmp/out" "${@:2}" >"$tmp/log" 2>&1; then
            tail -n 40 "$tmp/log" >&2
            die "$name: the build failed (log above)"
        fi
        mv "$tmp/log" "$tmp/out/build.log"
        mv -T "$tmp/out" "$dir"
        rm -rf "$tmp"
        trap - EXIT
        say "$name: built in $((SECONDS - start)) s into $dir" >&2
    fi
    exec 9>&-
    echo "$dir"
}

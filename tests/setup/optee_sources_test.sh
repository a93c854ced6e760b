#!/usr/bin/env bash
# The pinned OP-TEE sources (scripts/lib/optee-cache.sh) on fixture tarballs: one whose
# SHA-256 is the pinned one is taken (and kept in the cache, where it is found once it is gone
# from the sources), one that differs is refused, and a missing one is named with where the
# release tarballs come from and where they go. Then the repository's own pins:
# one checksum for each release tarball the OP-TEE scripts take.
#
#   optee_sources_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "${1:?usage: optee_sources_test.sh SOURCE_DIR}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/keystow-optee-sources.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/sources"
echo "optee_os as pinned" >"$work/sources/optee_os-4.10.0.tar.gz"
(cd "$work/sources" && sha256sum optee_os-4.10.0.tar.gz >"$work/pins")
echo "0000000000000000000000000000000000000000000000000000000000000000  optee_client-4.10.0.tar.gz" >>"$work/pins"
echo "something else" >"$work/sources/optee_client-4.10.0.tar.gz"

failures=0
# check NAME STATUS FILE EXPECTED...: optee_checked_source on FILE in the fixture sources must
# exit with STATUS, and its output (both streams) contain each EXPECTED fragment.
check() {
    local name=$1 want_status=$2 file=$3 status=0 expected
    shift 3
    (
        say() { echo "test: $*" >&2; }
        die() { say "$*"; exit 1; }
        export KEYSTOW_CACHE=$work/cache
        # shellcheck source=scripts/lib/optee-cache.sh
        . "$source_dir/scripts/lib/optee-cache.sh"
        optee_pinned_sums=$work/pins
        optee_checked_source "$work/sources" "$file"
    ) >"$work/output" 2>&1 || status=$?
    if [ "$status" -ne "$want_status" ]; then
        echo "FAIL $name: status $status, expected $want_status"
        sed 's/^/  /' "$work/output"
        failures=$((failures + 1))
        return
    fi
    for expected in "$@"; do
        if ! grep -qF -- "$expected" "$work/output"; then
            echo "FAIL $name: no [$expected] in:"
            sed 's/^/  /' "$work/output"
            failures=$((failures + 1))
        fi
    done
}

check "the pinned tarball" 0 optee_os-4.10.0.tar.gz "$work/sources/optee_os-4.10.0.tar.gz"
check "a tarball that is not the pinned one" 1 optee_client-4.10.0.tar.gz \
    "is not the pinned optee_client-4.10.0.tar.gz"
rm "$work/sources/optee_os-4.10.0.tar.gz"
# What was found once is kept in the cache, for clones that are not beside the sources.
check "a tarball kept in the cache" 0 optee_os-4.10.0.tar.gz "$work/cache/sources/optee_os-4.10.0.tar.gz"
echo "changed" >>"$work/cache/sources/optee_os-4.10.0.tar.gz"
check "a kept tarball that changed" 1 optee_os-4.10.0.tar.gz "is not the pinned optee_os-4.10.0.tar.gz"
rm "$work/cache/sources/optee_os-4.10.0.tar.gz"
check "a missing tarball" 1 optee_os-4.10.0.tar.gz "missing $work/sources/optee_os-4.10.0.tar.gz" \
    "OPTEE_SOURCES" "../shared/optee" "git archive of tag 4.10.0 of github.com/OP-TEE/optee_os" \
    "github.com/OP-TEE/optee_client" "drivers/tee of Linux 6.1.194"
check "a tarball nothing pins" 1 linux-6.1.194-drivers-tee.tar.gz "pins no linux-6.1.194-drivers-tee.tar.gz"

# The repository pins each release tarball once, by a full SHA-256.
for tarball in optee_os-4.10.0.tar.gz optee_client-4.10.0.tar.gz linux-6.1.194-drivers-tee.tar.gz; do
    pins=$(grep -Ec "^[0-9a-f]{64}  $tarball\$" "$source_dir/scripts/lib/optee-sources.sha256" || true)
    if [ "$pins" -ne 1 ]; then
        echo "FAIL scripts/lib/optee-sources.sha256 pins $tarball $pins times"
        failures=$((failures + 1))
    fi
done

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "pinned OP-TEE sources: every case passed"

#!/usr/bin/env bash
# sanitizer_check_reports (scripts/lib/sanitizer-reports.sh) on report directories as the
# sanitizers leave them: it must fail on any finding and pass LeakSanitizer's note that it
# could not stop an exiting thread.
#
#   sanitizer_reports_test.sh scripts/lib/sanitizer-reports.sh
set -euo pipefail
# shellcheck source=scripts/lib/sanitizer-reports.sh
. "${1:?usage: sanitizer_reports_test.sh SANITIZER_REPORTS_SH}"
work=$(mktemp -d "${TMPDIR:-/tmp}/keystow-sanitizer-reports.XXXXXX")
trap 'rm -rf "$work"' EXIT

note='==3183==Unable to get registers from thread 3179.'
leak='==3190==ERROR: LeakSanitizer: detected memory leaks'
failures=0
# check NAME EXPECTED_STATUS [FILE_CONTENT...]: one report file per content ("" for an empty
# one) in a fresh directory; sanitizer_check_reports must return EXPECTED_STATUS.
check() {
    local name=$1 want=$2 n=0 status=0 content dir
    shift 2
    dir=$(sanitizer_report_dir "$work/$name")
    for content in "$@"; do
        n=$((n + 1))
        if [ -n "$content" ]; then printf '%s\n' "$content" >"$dir/asan.$n"; else : >"$dir/asan.$n"; fi
    done
    sanitizer_check_reports "$dir" 2>"$work/$name.err" || status=$?
    if [ "$status" -ne "$want" ]; then
        echo "FAIL $name: status $status, expected $want" >&2
        cat "$work/$name.err" >&2
        failures=$((failures + 1))
    fi
}

check no-reports 0
check empty-file 0 ""
check thread-note-alone 0 "$note"
check thread-notes-of-two-processes 0 "$note" "$note"$'\n'"${note/3179/3181}"
check leak 1 "$leak"
check leak-after-thread-note 1 "$note"$'\n'"$leak"
check leak-in-second-file 1 "$note" "$leak"
check note-inside-other-text 1 "SUMMARY: $note"
check ubsan-finding 1 "x.cpp:3:5: runtime error: signed integer overflow"

# A report that cannot be read (here a directory where a file should be) counts as a finding.
dir=$(sanitizer_report_dir "$work/unreadable")
mkdir "$dir/asan.1"
if sanitizer_check_reports "$dir" 2>/dev/null; then
    echo "FAIL unreadable: passed" >&2
    failures=$((failures + 1))
fi

grep -q "not a finding" "$work/thread-note-alone.err" ||
    { echo "FAIL thread-note-alone: the note is not shown" >&2; failures=$((failures + 1)); }
grep -qF "$leak" "$work/leak.err" ||
    { echo "FAIL leak: the report is not shown" >&2; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && echo "all cases passed"
exit $((failures > 0))

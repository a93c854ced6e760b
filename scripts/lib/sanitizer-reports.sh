# shellcheck shell=bash
# Sourced by .ci/stages/sanitize.sh: where the sanitizers of a run write their reports, and
# the check that fails the run on any finding among them.

# sanitizer_report_dir BUILD_DIR: an empty directory for the report files of every process
# of a run, open to all, since one test runs a daemon as another user. Prints its path.
sanitizer_report_dir() {
    local dir=$1/sanitizer-reports
    rm -rf "$dir"
    mkdir -p "$dir"
    chmod 1777 "$dir"
    echo "$dir"
}

# LeakSanitizer's stop-the-world at a process's exit cannot read the registers of a thread
# that is exiting at that moment; it writes this line, takes that thread's whole stack as
# reachable and goes on checking. The line alone is no finding.
sanitizer_thread_note='^==[0-9]+==Unable to get registers from thread [0-9]+\.$'

# sanitizer_check_reports DIR: prints every report file in DIR; returns 1 if any of them
# holds more than LeakSanitizer's note above, or cannot be read.
sanitizer_check_reports() {
    local dir=$1 file findings=0 other_lines
    for file in "$dir"/*; do
        [ -s "$file" ] || continue
        other_lines=0
        grep -Evq -- "$sanitizer_thread_note" "$file" || other_lines=$?
        if [ "$other_lines" -eq 1 ]; then
            echo "LeakSanitizer could not stop an exiting thread (not a finding), $file:" >&2
        else
            echo "sanitizer report $file:" >&2
            findings=1
        fi
        cat "$file" >&2 || true
    done
    return $findings
}

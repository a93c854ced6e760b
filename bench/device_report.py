#!/usr/bin/env python3
"""The device benchmark's table (bench/device.sh), from the guest's console.

    device_report.py CONSOLE VARIANT LABEL HOST

CONSOLE holds the lines "time LABEL INDEX MICROSECONDS" of bench/device/timer; the commands
of each label are in the order bench/device/guest.sh gives them. Prints Markdown: min, median
and max of each program, then each ratio of medians against its target.
"""
import statistics
import sys

COMMANDS = {
    "start-up": ["keystow info", "bumpcheck", "C no-op"],
    "seal": ["keystow seal", "floor seal", "OpenSSL GCM seal"],
    "unseal": ["keystow unseal", "floor unseal", "OpenSSL GCM unseal"],
}


def size_name(size):
    return size[:-1] + (" KiB" if size.endswith("k") else " MiB")


def main():
    console, variant, label, host = sys.argv[1:5]
    times = {}
    machine = ""
    for line in open(console, errors="replace"):
        words = line.split()
        if line.startswith("bench machine:"):
            machine = line.split(":", 1)[1].strip()
        if len(words) == 4 and words[0] == "time":
            times.setdefault((words[1], int(words[2])), []).append(int(words[3]) / 1000)
    if not times:
        sys.exit("no timings in " + console)
    sizes = [l[len("seal-"):] for (l, i) in times if l.startswith("seal-") and i == 0]
    median = {key: statistics.median(values) for key, values in times.items()}
    rounds = min(len(values) for values in times.values())

    print(f"Variant `{variant}`, {label}; guest {machine}; {host}.\n")
    print(f"Each program as a whole process, {rounds} runs each, in turns; milliseconds.\n")
    print("| program | size | min | median | max |")
    print("|---|---|---:|---:|---:|")
    rows = [("start-up", "start-up", "")]
    for kind in ("seal", "unseal"):
        rows += [(kind, f"{kind}-{size}", size_name(size)) for size in sizes]
    for kind, key, size in rows:
        for index, name in enumerate(COMMANDS[kind]):
            values = times.get((key, index))
            if values:
                print(f"| {name} | {size} | {min(values):.1f} | {median[(key, index)]:.1f} "
                      f"| {max(values):.1f} |")

    def ratio(a, b):
        return median[a] / median[b]

    print("\n| ratio of medians | value | target |")
    print("|---|---:|---|")

    def verdict(value, limit):
        if limit is None:
            return ""
        return f"≤ {limit}×: {'met' if value <= limit else 'missed'}"

    def line(what, value, limit=None):
        print(f"| {what} | {value:.2f}× | {verdict(value, limit)} |")

    line("keystow info / C no-op", ratio(("start-up", 0), ("start-up", 2)))
    line("bumpcheck / C no-op", ratio(("start-up", 1), ("start-up", 2)), 1.6)
    line("bumpcheck / keystow info", ratio(("start-up", 1), ("start-up", 0)))
    for size in sizes:
        big = not size.endswith("k")
        for kind in ("seal", "unseal"):
            key = f"{kind}-{size}"
            line(f"{kind} {size_name(size)} / floor {kind}", ratio((key, 0), (key, 1)))
            line(f"{kind} {size_name(size)} / OpenSSL GCM {kind}", ratio((key, 0), (key, 2)),
                 1.5 if big else None)
        line(f"unseal / seal, {size_name(size)}", ratio((f"unseal-{size}", 0), (f"seal-{size}", 0)),
             1.2)


main()

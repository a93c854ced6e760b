#!/usr/bin/env python3
"""Turns the raw figures of bench/run.sh into the markdown table (on standard output).

    report.py RAW_DIRECTORY
    report.py --compare LABEL=RAW_DIRECTORY...   (bench/levers.sh: builds side by side)

Times: the median of every run of a command across all rounds of its pair. Ratio: the median
of the per-round ratios (subject median / reference median), with the lowest and highest
round beside it, so that a noisy machine shows as a wide range rather than as a wrong figure.
"""
import json
import statistics
import sys
from pathlib import Path

SIZE_LABEL = {"4k": "4 KiB", "1m": "1 MiB", "64m": "64 MiB", "-": ""}
# Daemon memory counts as back at idle when it ends within this much of where it started.
DAEMON_SLACK_KIB = 512


def milliseconds(seconds):
    value = seconds * 1000
    return f"{value:.1f}" if value >= 10 else f"{value:.2f}"


def load_pairs(raw):
    pairs = []
    for line in (raw / "pairs.tsv").read_text().splitlines():
        ident, target, size, subject_name, subject, reference_name, reference = line.split("\t")
        subject_times, reference_times, ratios = [], [], []
        for path in sorted(raw.glob(f"{ident}.r*.json")):
            results = {r["command"]: r for r in json.loads(path.read_text())["results"]}
            s, r = results[subject_name], results[reference_name]
            subject_times += s["times"]
            reference_times += r["times"]
            ratios.append(statistics.median(s["times"]) / statistics.median(r["times"]))
        if not ratios:
            continue
        pairs.append(
            {
                "id": ident,
                "target": None if target == "-" else float(target),
                "size": size,
                "subject": subject_name,
                "reference": reference_name,
                "subject_ms": statistics.median(subject_times),
                "reference_ms": statistics.median(reference_times),
                "ratio": statistics.median(ratios),
                "low": min(ratios),
                "high": max(ratios),
                "rounds": len(ratios),
                "runs": len(subject_times),
            }
        )
    return pairs


def verdict(ratio, target):
    if target is None:
        return ""
    return f"≤ {target:g}× {'met' if ratio <= target else 'missed'}"


def pair_rows(pairs):
    rows = [
        "| size | command | reference | command (median) | reference (median) | ratio (median of rounds) | rounds: lowest–highest | target |",
        "|---|---|---|---:|---:|---:|---:|---|",
    ]
    for p in pairs:
        rows.append(
            f"| {SIZE_LABEL.get(p['size'], p['size'])} | {p['subject']} | {p['reference']} "
            f"| {milliseconds(p['subject_ms'])} ms | {milliseconds(p['reference_ms'])} ms "
            f"| **{p['ratio']:.2f}×** | {p['low']:.2f}–{p['high']:.2f} | {verdict(p['ratio'], p['target'])} |"
        )
    return rows


def throughput_rows(raw):
    def rate(name):
        path = raw / f"throughput-{name}.json"
        return json.loads(path.read_text())["per_second"] if path.exists() else None

    start, noop, keystow, floor, tee = (rate(n) for n in ("start", "noop", "keystow", "floor", "tee"))
    rows = [
        "| 8 concurrent workers | processes or lifecycles per second |",
        "|---|---:|",
    ]
    for label, value in (
        ("`noop` started over and over", noop),
        ("`keystow` started, no TEE call (unknown subcommand)", start),
        ("`keystow seal` + `keystow unseal` of 4 KiB files", keystow),
        ("`floor seal` + `floor unseal` of 4 KiB files", floor),
        ("secure world alone: seal/unseal client lifecycles through libteec", tee),
    ):
        if value is not None:
            rows.append(f"| {label} | {value:.0f} |")
    if tee is not None and start is not None:
        met = "met" if tee >= start else "missed"
        rows.append("")
        rows.append(
            f"Target (the secure world sustains at least the rate at which 8 clients can be "
            f"started): {tee:.0f}/s against {start:.0f}/s, **{met}** ({tee / start:.1f}×)."
        )
    return rows


def memory_rows(raw):
    path = raw / "memory.tsv"
    if not path.exists():
        return []
    lines = path.read_text().splitlines()
    header = lines[0].split("\t")
    entries = [dict(zip(header, line.split("\t"))) for line in lines[1:]]
    rows = [
        "| size | command | client peak | client target (input + output + 4 MiB) | daemon before | daemon peak during | daemon after |",
        "|---|---|---:|---|---:|---:|---:|",
    ]
    # A size is measured twice; the second call is the one reported (the first may grow the
    # daemon's allocator once).
    latest = {}
    for e in entries:
        latest[(e["size"], e["command"])] = e
    for e in latest.values():
        client = int(e["client_peak_kib"])
        limit = (int(e["input_bytes"]) + int(e["output_bytes"])) // 1024 + 4096
        target = f"≤ {limit} KiB: {'met' if client <= limit else 'missed'}" if e["command"] == "seal" else ""
        if e["command"].startswith("floor"):
            daemon = "| | | |"
        else:
            before, peak, after = int(e["daemon_before_kib"]), int(e["daemon_peak_kib"]), int(e["daemon_after_kib"])
            back = "back to idle" if after <= before + DAEMON_SLACK_KIB else f"+{after - before} KiB"
            daemon = f"| {before} KiB | {peak} KiB | {after} KiB ({back}) |"
        rows.append(f"| {SIZE_LABEL[e['size']]} | {e['command']} | {client} KiB | {target} {daemon}")
    return rows


def compare(variants):
    """One table: per pair, each build's median time and ratio; then client and daemon memory."""
    loaded = [(label, Path(path), {p["id"]: p for p in load_pairs(Path(path))}) for label, path in variants]
    out = ["# What each lever bought", ""]
    for label, path, _ in loaded:
        build = [l for l in (path / "machine.txt").read_text().splitlines() if l.startswith("build:")]
        out.append(f"- **{label}**: {build[0][len('build: '):] if build else path}")
    out += ["", "Median time (ratio to the reference, median of rounds).", ""]
    header = "| pair | target | " + " | ".join(label for label, _, _ in loaded) + " |"
    out += [header, "|---|---|" + "---:|" * len(loaded)]
    ids = []
    for _, _, pairs in loaded:
        ids += [i for i in pairs if i not in ids]
    for ident in ids:
        first = next(pairs[ident] for _, _, pairs in loaded if ident in pairs)
        title = f"{SIZE_LABEL.get(first['size'], '')} {first['subject']} / {first['reference']}".strip()
        target = f"≤ {first['target']:g}×" if first["target"] else ""
        cells = []
        for _, _, pairs in loaded:
            p = pairs.get(ident)
            cells.append(f"{milliseconds(p['subject_ms'])} ms ({p['ratio']:.2f}×)" if p else "")
        out.append(f"| {title} | {target} | " + " | ".join(cells) + " |")
    out += ["", "Peak memory (client peak; daemon peak during the call / after it).", ""]
    out += [header.replace("| pair | target |", "| call |"), "|---|" + "---:|" * len(loaded)]
    tables = []
    for _, path, _ in loaded:
        lines = (path / "memory.tsv").read_text().splitlines()
        head = lines[0].split("\t")
        latest = {}
        for line in lines[1:]:
            e = dict(zip(head, line.split("\t")))
            latest[(e["size"], e["command"])] = e
        tables.append(latest)
    keys = [k for k in tables[0] if not k[1].startswith("floor")]
    for key in keys:
        cells = []
        for table in tables:
            e = table.get(key)
            cells.append(
                f"{e['client_peak_kib']} KiB; {e['daemon_peak_kib']} / {e['daemon_after_kib']} KiB" if e else "")
        out.append(f"| {SIZE_LABEL[key[0]]} {key[1]} | " + " | ".join(cells) + " |")
    print("\n".join(out))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--compare":
        compare([arg.split("=", 1) for arg in sys.argv[2:]])
        return
    raw = Path(sys.argv[1])
    out = ["# keystow benchmark: latest run", ""]
    out.append("## Machine")
    out.append("")
    out += [f"- {line}" for line in (raw / "machine.txt").read_text().splitlines()]
    notes = [n for n in (raw / "notes.txt").read_text().splitlines() if n] if (raw / "notes.txt").exists() else []
    out.append("")
    pairs = load_pairs(raw)
    out.append("## Time, side by side")
    out.append("")
    out.append(
        "Wall-clock medians from hyperfine (`-N`, one warm-up, standard output to /dev/null); "
        "each round runs both commands of a pair back to back, the order alternating between rounds."
    )
    out.append("")
    groups = (
        ("### seal", lambda p: p["id"].startswith("seal-")),
        ("### unseal", lambda p: p["id"].startswith("unseal-")),
        ("### start-up", lambda p: p["id"].startswith("start-")),
    )
    for title, wanted in groups:
        chosen = [p for p in pairs if wanted(p)]
        if chosen:
            out += [title, ""] + pair_rows(chosen) + [""]
    if notes:
        out += ["Not measured:", ""] + [f"- {n}" for n in notes] + [""]
    out += ["## Throughput", ""] + throughput_rows(raw) + [""]
    out += [
        "## Peak memory",
        "",
        "Client: maximum resident set size (`/usr/bin/time -v`). Daemon: VmRSS before the call, "
        "VmHWM during it (reset through `/proc/PID/clear_refs` first), VmRSS after it; "
        f"'back to idle' allows {DAEMON_SLACK_KIB} KiB.",
        "",
    ] + memory_rows(raw) + [""]
    print("\n".join(out))


if __name__ == "__main__":
    main()

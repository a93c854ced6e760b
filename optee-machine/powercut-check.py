#!/usr/bin/env python3
"""What a device kept across power cuts, against what it had acknowledged.

    powercut-check.py [--rpmb] CONSOLE...

CONSOLE: the consoles of boots 0..N of one campaign, in order, as optee-machine/powercut.sh
keeps them (each line stamped with its time of arrival). Every acknowledgement of boots
0..N-1 is replayed into a model of what the device promised; boot N's verification is then
compared with it, with the operation the last cut interrupted allowed either outcome. Prints

    in-flight: KIND [NAME]   what that cut interrupted: seal-new, seal-replace, rotate,
                             unseal, info, bumpcheck, between (operations), none (boot 0)
    storage-write: yes|no|untraced   whether it fell inside a write-back of the emulated RPMB
                             partition (--rpmb: the patched tee-supplicant announces them)
    loop-time: LOOP WRITES   seconds the loop before the cut ran, and spent in those write-backs
    found: ...               temporaries and secure storage files boot N found
    violation: TEXT          each broken promise of the loop of boot N-1 or the facts of boot N

and exits 1 if there is any violation.
"""
import re
import sys
from dataclasses import dataclass

VOID = "ERROR: The requested data item is not found. (error code 0xffff0008, origin 0x4)"
SLOTS = [f"k{i:02d}" for i in range(12)]


def fnv1a_64(text):
    value = 0xCBF29CE484222325
    for byte in text.encode():
        value = ((value ^ byte) * 0x100000001B3) % 2**64
    return value


# keystow's temporaries: .keystow-<FNV-1a of the blob's name>.<8 hex>, and the earlier
# .<blob's name>.tmp-<16 hex>.
TEMPORARY_OF = {f".keystow-{fnv1a_64(slot + '.blob'):016x}": slot for slot in SLOTS}


def target_of(temp):
    if re.fullmatch(r"\.keystow-[0-9a-f]{16}\.[0-9a-f]{8}", temp):
        return TEMPORARY_OF.get(temp[:25])
    match = re.fullmatch(r"\.(k\d\d)\.blob\.tmp-[0-9a-f]{16}", temp)
    return match[1] if match and match[1] in SLOTS else None


def fields(text):
    return dict(word.split("=", 1) for word in text.split() if "=" in word)


# The lines of a console, each as (kind, match); unterminated lines (the power went
# mid-line) and everything else are left out.
PATTERNS = [
    (kind, re.compile(pattern))
    for kind, pattern in [
        ("verify", r"verify (\d+)"),
        ("blob", r"blob (k\d\d) (ok [0-9a-f]{64}|error .+)"),
        ("info", r"info (.*provisioned=(?:true|false))"),
        ("info-error", r"info error (.+)"),
        ("works", r"(bumpcheck|selftest|newseal) ok(?: counter=(\d+))?"),
        ("broken", r"(bumpcheck|selftest|newseal) error (.+)"),
        ("temp", r"temp (\S+)"),
        ("tee-files", r"tee-files (\d+)"),
        ("removed", r"removed (k\d\d)"),
        ("verified", r"verified"),
        ("loop", r"loop started"),
        ("begin", r"begin (\d+) (seal (k\d\d) (new|replace) ([0-9a-f]{64})|unseal (k\d\d)|rotate|bumpcheck|info)"),
        ("ack-seal", r"ack (\d+) seal (k\d\d) counter=(\d+) ([0-9a-f]{64})"),
        ("ack-unseal", r"ack (\d+) unseal (k\d\d) (ok [0-9a-f]{64}|error .+)"),
        ("ack-info", r"ack (\d+) info (.*provisioned=(?:true|false))"),
        ("ack", r"ack (\d+) (rotate|bumpcheck)"),
        ("fail", r"fail (\d+) (\w+) (.+)"),
    ]
]
RPMB = re.compile(r"rpmb-emu: (saving|saved), write counter \d+$")


def lines_of(path):
    """(kind, match, time of arrival) for each line of a console that matters here."""
    with open(path, encoding="utf-8", errors="replace") as console:
        for raw in console:
            stamp, _, text = raw.rstrip("\n").partition(" ")
            if text.startswith("~"):
                continue
            if match := RPMB.search(text):
                yield "rpmb", match, float(stamp)
            elif "powercut: " in text:
                text = text[text.index("powercut: ") + len("powercut: "):]
                for kind, pattern in PATTERNS:
                    if match := pattern.fullmatch(text):
                        yield kind, match, float(stamp)
                        break


@dataclass
class Blob:
    sha: str
    epoch: int  # rotations in effect when it was sealed: it unseals while no other took effect
    counter: int | None  # None: sealed by an operation the power cut short


@dataclass
class World:
    label: str
    blobs: dict
    epoch: int
    floor_min: int


class Device:
    """What the device promised, from its acknowledgements."""

    def __init__(self):
        self.blobs = {}  # name -> Blob, or None once removed
        self.epoch = 0
        self.counter = 0  # the highest counter seen issued
        self.floor_seen = 0  # the highest seal_floor seen
        self.floor_min = 0  # seal_floor lies above every counter issued before the last rotation
        self.provisioned = False
        self.identity = None  # dev_tag and flag bit 1 (counters in RPMB): they never change
        self.in_flight = None  # the begin match the last cut interrupted
        self.temps_seen = {}  # temporary -> its blob's name, as the last verification found them
        self.must_be_gone = set()  # temporaries a completed seal has since swept, durably
        self.problems = []

    def problem(self, text):
        self.problems.append(text)

    def expect_blob(self, world, name, got):
        want = world.blobs.get(name)
        if want is None:
            return None if got is None else f"{name}.blob is there ({got}), but no seal of it was kept"
        what = f"{name}.blob (content {want.sha[:12]}, counter {want.counter or 'unknown'})"
        if got is None:
            return f"{what} is missing"
        if want.epoch == world.epoch and got != f"ok {want.sha}":
            return f"{what} should unseal, but: {got}"
        if want.epoch != world.epoch and got != f"error {VOID}":
            return f"{what} was voided by a rotation, but: {got}"
        return None

    def worlds(self):
        """What the device may hold after the cut: each outcome of the interrupted operation."""
        now = World("", dict(self.blobs), self.epoch, self.floor_min)
        cut = self.in_flight
        if cut and cut[3]:  # a seal: the old blob, or the new one
            sealed = World("with the interrupted seal done", dict(self.blobs), self.epoch, self.floor_min)
            sealed.blobs[cut[3]] = Blob(cut[5], self.epoch, None)
            now.label = "without the interrupted seal"
            return [now, sealed]
        if cut and cut[2] == "rotate":  # in effect for every blob, or for none
            rotated = World("with the interrupted rotation in effect", dict(self.blobs), self.epoch + 1, self.counter + 1)
            now.label = "without the interrupted rotation"
            return [now, rotated]
        return [now]

    def verify(self, facts):
        if not facts["verified"]:
            self.problem("the verification did not finish (console cut short or the guest hung)")
        choices = []
        for world in self.worlds():
            wrong = [
                text
                for name in sorted(set(world.blobs) | set(facts["blobs"]))
                if (text := self.expect_blob(world, name, facts["blobs"].get(name)))
            ]
            info = facts["info"]
            if info and int(info.get("seal_floor", -1)) < world.floor_min:
                wrong.append(f"seal_floor={info['seal_floor']}, but counters up to {world.floor_min - 1} were voided")
            choices.append((len(wrong), world, wrong))
        _, world, wrong = min(choices, key=lambda choice: choice[0])
        for text in wrong:
            self.problem(f"{world.label}: {text}" if len(choices) > 1 else text)
        self.blobs, self.epoch, self.floor_min = world.blobs, world.epoch, world.floor_min

        if facts["info"] is None:
            self.problem(f"info failed: {facts['info-error']}")
        else:
            self.check_info(facts["info"], "info")
        for program in ("bumpcheck", "selftest", "newseal"):
            if program in facts["broken"]:
                self.problem(f"{program} failed: {facts['broken'][program]}")
            elif program not in facts["works"]:
                self.problem(f"no {program} result")
            elif facts["works"][program] is not None:
                self.issued(int(facts["works"][program]), program)
        seal_cut = self.in_flight[3] if self.in_flight and self.in_flight[3] else None
        for temp in facts["temps"]:
            target = target_of(temp)
            if target is None:
                self.problem(f"a temporary file {temp} that belongs to no blob")
            elif temp in self.must_be_gone:
                self.problem(f"{temp} ({target}.blob) outlived a completed seal of {target}.blob: temporaries pile up")
            elif temp not in self.temps_seen and target != seal_cut:
                self.problem(f"{temp} ({target}.blob) appeared, but no seal of {target}.blob was cut short")
        self.temps_seen = {temp: target_of(temp) for temp in facts["temps"]}
        for name in facts["removed"]:
            self.blobs[name] = None
        self.in_flight = None

    def check_info(self, info, what):
        floor, accepted = int(info["seal_floor"]), int(info["accepted"])
        if floor < self.floor_seen:
            self.problem(f"{what}: seal_floor went down from {self.floor_seen} to {floor}")
        if floor < self.floor_min:
            self.problem(f"{what}: seal_floor={floor}, but counters up to {self.floor_min - 1} were voided")
        if accepted < self.counter:
            self.problem(f"{what}: accepted={accepted}, below counter {self.counter}, which was issued")
        if self.provisioned and info["provisioned"] != "true":
            self.problem(f"{what}: provisioned={info['provisioned']} on a provisioned device")
        identity = f"dev_tag={info.get('dev_tag')} counters in RPMB: {int(info.get('flags', '0'), 16) & 2 != 0}"
        if self.identity and identity != self.identity:
            self.problem(f"{what}: {identity}, was {self.identity}")
        self.identity = identity
        self.floor_seen = max(self.floor_seen, floor)

    def issued(self, counter, what):
        if counter <= self.counter:
            self.problem(f"{what} got counter {counter}, but counter {self.counter} was issued before it")
        self.counter = max(self.counter, counter)
        self.provisioned = True

    def loop(self, events):
        """The loop of a boot: every acknowledgement, and what the cut interrupted."""
        swept = set()  # blobs whose last seal swept their temporaries, not yet made durable
        for kind, m, _ in events:
            if kind == "begin":
                self.in_flight = m
            elif kind == "ack-seal":
                self.issued(int(m[3]), f"the seal of {m[2]}.blob")
                self.blobs[m[2]] = Blob(m[4], self.epoch, int(m[3]))
                # Its fsyncs made every earlier removal on the disk durable.
                self.must_be_gone |= {t for t, target in self.temps_seen.items() if target in swept}
                swept.add(m[2])
                self.in_flight = None
            elif kind == "ack" and m[2] == "rotate":
                self.epoch += 1
                self.floor_min = self.counter + 1
                self.in_flight = None
            elif kind == "ack-unseal":
                world = World("", self.blobs, self.epoch, self.floor_min)
                if text := self.expect_blob(world, m[2], m[3]):
                    self.problem(f"loop, operation {m[1]}: {text}")
                self.in_flight = None
            elif kind == "ack-info":
                self.check_info(fields(m[2]), f"loop, operation {m[1]}")
                self.in_flight = None
            elif kind == "ack":
                self.in_flight = None
            elif kind == "fail":
                self.problem(f"loop, operation {m[1]}: {m[2]} failed: {m[3]}")
                self.in_flight = None


def facts_of(events):
    facts = {"verified": False, "blobs": {}, "info": None, "info-error": "no info line",
             "works": {}, "broken": {}, "temps": [], "removed": [], "tee-files": None}
    for kind, m, _ in events:
        if kind == "blob":
            facts["blobs"][m[1]] = m[2]
        elif kind == "info":
            facts["info"] = fields(m[1])
        elif kind == "info-error":
            facts["info-error"] = m[1]
        elif kind == "works":
            facts["works"][m[1]] = m[2]
        elif kind == "broken":
            facts["broken"][m[1]] = m[2]
        elif kind == "temp":
            facts["temps"].append(m[1])
        elif kind == "removed":
            facts["removed"].append(m[1])
        elif kind == "tee-files":
            facts["tee-files"] = int(m[1])
        elif kind == "verified":
            facts["verified"] = True
    return facts


def describe(cut):
    if cut is None:
        return "between"
    if cut[3]:
        return f"seal-{cut[4]} {cut[3]}"
    if cut[6]:
        return f"unseal {cut[6]}"
    return cut[2]


def main(argv):
    rpmb = argv[:1] == ["--rpmb"]
    consoles = argv[1:] if rpmb else argv
    if not consoles:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    device = Device()
    storage, write_time, loop_time = "-", 0.0, 0.0
    for n, path in enumerate(consoles):
        events = list(lines_of(path))
        loop_at = next((i for i, (kind, _, _) in enumerate(events) if kind == "loop"), len(events))
        in_flight = describe(device.in_flight) if n else "none"
        facts = facts_of(events[:loop_at])
        device.verify(facts)
        if n == len(consoles) - 1:
            break
        # What was found up to here was reported after the boots before; what the loop breaks
        # is reported after the next boot, once the cut has ended it.
        device.problems = []
        loop = events[loop_at:]
        device.loop(loop)
        storage, write_time = "untraced", 0.0
        if rpmb:
            writes = [(m[1], stamp) for kind, m, stamp in loop if kind == "rpmb"]
            storage = "yes" if writes[-1:] and writes[-1][0] == "saving" else "no"
            write_time = sum(b[1] - a[1] for a, b in zip(writes, writes[1:]) if (a[0], b[0]) == ("saving", "saved"))
        loop_time = loop[-1][2] - loop[0][2] if loop else 0.0
    print(f"in-flight: {in_flight}")
    print(f"storage-write: {storage}")
    # How long the loop before the cut ran, and how much of it went to RPMB write-backs.
    print(f"loop-time: {loop_time:.3f} {write_time:.3f}")
    print(f"found: temps {len(facts['temps'])}, secure storage files {facts['tee-files']}")
    for text in device.problems:
        print(f"violation: {text}")
    return 1 if device.problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

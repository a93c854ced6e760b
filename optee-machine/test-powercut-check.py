#!/usr/bin/env python3
"""What powercut-check.py must report, and what it must accept, on small consoles.

    optee-machine/test-powercut-check.py     (powercut.sh runs it before a campaign)

A checker that accepted too much would pass every campaign; one that refused a legal
outcome of a cut would fail good devices. Each case is a boot after a cut, written as the
guest prints it, over the same two boots before it.
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "powercut-check.py")
VOID = "ERROR: The requested data item is not found. (error code 0xffff0008, origin 0x4)"
TORN = "ERROR: A security fault was detected. (error code 0xffff000f, origin 0x4)"
A, B, C, D, E = (c * 64 for c in "abcde")


def verify(n, blobs, floor, accepted, counter, temps=(), extra=()):
    """The facts of boot n: blob lines, then a working device issuing `counter` and the next."""
    return [f"verify {n}", *blobs,
            f"info ver=1.0 flags=0x0001 dev_tag=00112233445566aa seal_floor={floor} accepted={accepted} provisioned=true",
            "bumpcheck ok", f"selftest ok counter={counter}", f"newseal ok counter={counter + 1}",
            *(f"temp {t}" for t in temps), "tee-files 6", *extra, "verified"]


FRESH = ["verify 0", "info ver=1.0 flags=0x0000 dev_tag=00112233445566aa seal_floor=0 accepted=0 provisioned=false",
         "bumpcheck ok", "selftest ok counter=1", "newseal ok counter=2", "tee-files 6", "verified"]
# Boot 0: k01 and k02 sealed, a rotation voids them, k03 sealed after it, then the power goes
# while k01 is sealed again (content D) or while a second rotation runs.
LOOP = ["loop started",
        f"begin 1 seal k01 new {A}", f"ack 1 seal k01 counter=3 {A}",
        f"begin 2 seal k02 new {B}", f"ack 2 seal k02 counter=4 {B}",
        "begin 3 rotate", "ack 3 rotate",
        f"begin 4 seal k03 new {C}", f"ack 4 seal k03 counter=5 {C}",
        "begin 5 info", "ack 5 info ver=1.0 flags=0x0001 dev_tag=00112233445566aa seal_floor=5 accepted=5 provisioned=true"]
CUT_IN_SEAL = FRESH + LOOP + [f"begin 6 seal k01 replace {D}"]
CUT_IN_ROTATE = FRESH + LOOP + [f"begin 6 seal k04 new {E}", f"ack 6 seal k04 counter=6 {E}", "begin 7 rotate"]
# The temporary a cut seal of k01.blob leaves (.keystow-<FNV-1a of "k01.blob">.<8 hex>).
TEMP = ".keystow-59db76e94d7b5cfe.0badcafe"


def run(*boots, rpmb=False):
    """The checker over these boots' consoles: its status, its report, its violations."""
    with tempfile.TemporaryDirectory() as directory:
        paths = []
        for n, lines in enumerate(boots):
            path = os.path.join(directory, f"round-{n:03d}.console.log")
            with open(path, "w", encoding="utf-8") as console:
                for i, line in enumerate(lines):
                    text = line if line.startswith("rpmb-emu:") else f"powercut: {line}"
                    console.write(f"{1000 + n * 100 + i / 10:.6f} {text}\n")
            paths.append(path)
        result = subprocess.run([sys.executable, CHECKER, *(["--rpmb"] if rpmb else []), *paths],
                                capture_output=True, text=True, check=False)
    report = dict(line.split(": ", 1) for line in result.stdout.splitlines() if ": " in line)
    violations = [line for line in result.stdout.splitlines() if line.startswith("violation: ")]
    return result.returncode, report, violations


class AfterACutSeal(unittest.TestCase):
    def check(self, blobs, want, **facts):
        after = verify(1, blobs, facts.pop("floor", 5), 260, facts.pop("counter", 261), **facts)
        status, report, violations = run(CUT_IN_SEAL, after)
        self.assertEqual(report["in-flight"], "seal-replace k01")
        if want is None:
            self.assertEqual((status, violations), (0, []))
        else:
            self.assertEqual(status, 1)
            self.assertTrue(any(want in v for v in violations), violations)

    def test_either_blob_is_legal(self):
        for k01 in (f"blob k01 error {VOID}", f"blob k01 ok {D}"):
            with self.subTest(k01=k01):
                self.check([k01, f"blob k02 error {VOID}", f"blob k03 ok {C}"], None)

    def test_broken_promises_are_reported(self):
        cases = [
            ("a torn blob", [f"blob k01 error {TORN}", f"blob k02 error {VOID}", f"blob k03 ok {C}"], {}, "k01.blob"),
            ("a voided blob back", [f"blob k01 ok {D}", f"blob k02 ok {B}", f"blob k03 ok {C}"], {}, "voided by a rotation"),
            ("an acknowledged blob lost", [f"blob k01 ok {D}", f"blob k02 error {VOID}"], {}, "k03.blob"),
            ("an acknowledged blob changed", [f"blob k01 ok {D}", f"blob k02 error {VOID}", f"blob k03 ok {A}"], {}, "k03.blob"),
            ("a blob nobody sealed", [f"blob k01 ok {D}", f"blob k02 error {VOID}", f"blob k03 ok {C}", f"blob k05 ok {E}"], {},
             "k05.blob"),
            ("a counter issued again", [f"blob k01 ok {D}", f"blob k02 error {VOID}", f"blob k03 ok {C}"], {"counter": 5},
             "counter 5"),
            ("the watermark below a rotation", [f"blob k01 ok {D}", f"blob k02 error {VOID}", f"blob k03 ok {C}"],
             {"floor": 4}, "seal_floor"),
            ("a temporary of a blob whose seal completed", [f"blob k01 ok {D}", f"blob k02 error {VOID}", f"blob k03 ok {C}"],
             {"temps": [".keystow-55433fd856e16654.0badcafe"]}, "no seal of k03.blob"),
            ("a temporary of no blob", [f"blob k01 ok {D}", f"blob k02 error {VOID}", f"blob k03 ok {C}"],
             {"temps": [".keystow-0123456789abcdef.0badcafe"]}, "belongs to no blob"),
        ]
        for name, blobs, facts, want in cases:
            with self.subTest(name):
                self.check(blobs, want, **facts)

    def test_the_device_must_work(self):
        status, _, violations = run(CUT_IN_SEAL, [
            "verify 1", f"blob k01 ok {D}", f"blob k02 error {VOID}", f"blob k03 ok {C}", f"info error {TORN}",
            "bumpcheck ok", f"selftest error {TORN}", "newseal ok counter=262"])
        self.assertEqual(status, 1)
        for want in ("info failed", "selftest failed", "did not finish"):
            self.assertTrue(any(want in v for v in violations), (want, violations))


class AfterACutRotation(unittest.TestCase):
    def test_in_effect_for_all_blobs_or_for_none(self):
        cases = [
            ("for none", f"blob k03 ok {C}", f"blob k04 ok {E}", 5, 0),
            ("for all", f"blob k03 error {VOID}", f"blob k04 error {VOID}", 7, 0),
            ("for some", f"blob k03 ok {C}", f"blob k04 error {VOID}", 7, 1),
        ]
        for name, k03, k04, floor, status in cases:
            with self.subTest(name):
                after = verify(1, [f"blob k01 error {VOID}", f"blob k02 error {VOID}", k03, k04], floor, 260, 261)
                got, report, violations = run(CUT_IN_ROTATE, after)
                self.assertEqual(report["in-flight"], "rotate")
                self.assertEqual(got, status, violations)


class AcrossCuts(unittest.TestCase):
    BLOBS = [f"blob k01 ok {D}", f"blob k02 error {VOID}", f"blob k03 ok {C}"]

    def test_a_temporary_goes_once_a_later_seal_made_its_removal_durable(self):
        # Boot 1 finds the temporary the cut seal of k01 left; its loop seals k01 again (which
        # sweeps it), then maybe k03 (whose fsyncs make the sweep durable).
        sweep = ["loop started", f"begin 1 seal k01 replace {A}", f"ack 1 seal k01 counter=263 {A}"]
        durable = [f"begin 2 seal k03 replace {B}", f"ack 2 seal k03 counter=264 {B}"]
        cases = [("swept, maybe not durably", sweep, C, 0), ("swept durably", sweep + durable, B, 1)]
        for name, loop, k03, status in cases:
            with self.subTest(name):
                after = [f"blob k01 ok {A}", f"blob k02 error {VOID}", f"blob k03 ok {k03}"]
                got, _, violations = run(
                    CUT_IN_SEAL, verify(1, self.BLOBS, 5, 260, 261, temps=[TEMP]) + loop,
                    verify(2, after, 5, 520, 521, temps=[TEMP]))
                self.assertEqual(got, status, violations)
                self.assertEqual(any("pile up" in v for v in violations), bool(status), violations)

    def test_the_watermark_never_goes_down(self):
        loop = ["loop started", "begin 1 info",
                "ack 1 info ver=1.0 flags=0x0001 dev_tag=00112233445566aa seal_floor=40 accepted=263 provisioned=true"]
        got, _, violations = run(CUT_IN_SEAL, verify(1, self.BLOBS, 5, 260, 261) + loop,
                                            verify(2, self.BLOBS, 39, 520, 521))
        self.assertEqual(got, 1)
        self.assertTrue(any("went down from 40 to 39" in v for v in violations), violations)

    def test_a_cut_inside_an_rpmb_write_back_is_seen(self):
        for name, tail, want in [("inside", ["rpmb-emu: saving, write counter 9"], "yes"),
                                 ("after it", ["rpmb-emu: saving, write counter 9", "rpmb-emu: saved, write counter 9"], "no")]:
            with self.subTest(name):
                _, report, _ = run(CUT_IN_SEAL + tail, verify(1, self.BLOBS, 5, 260, 261), rpmb=True)
                self.assertEqual(report["storage-write"], want)


if __name__ == "__main__":
    unittest.main()

# SPDX-License-Identifier: MIT
"""Checks of the power-cut check's own parts that need no machine: the
write log's layout, the crash states made from it, and what the promise
lets through. Run by .ci/powercut.sh before anything is recorded:
  python3 -m unittest discover -s .ci/powercut -p 'test_*.py'"""

import io
import os
import struct
import tempfile
import unittest

import crash_states
import promise
from inspect_image import describe
from write_log import MAGIC, apply, read_log

SECTOR = 512


def make_log(records):
    """records: ('w', first sector, bytes) or ('f',); laid out as qemu
    writes it."""
    out = bytearray(SECTOR)
    struct.pack_into("<QQQI", out, 0, MAGIC, 1, len(records), SECTOR)
    for r in records:
        entry = bytearray(SECTOR)
        if r[0] == "f":
            struct.pack_into("<QQQQ", entry, 0, 0, 0, 1, 0)
            out += entry
        else:
            _, first, data = r
            struct.pack_into("<QQQQ", entry, 0, first, len(data) // SECTOR, 0, 0)
            out += entry + data
    return bytes(out)


def sectors(byte, count=1):
    return bytes([byte]) * (SECTOR * count)


class WriteLogTest(unittest.TestCase):
    def read(self, blob):
        with tempfile.NamedTemporaryFile() as f:
            f.write(blob)
            f.flush()
            return read_log(f.name)

    def test_entries_come_back_in_order_with_their_places(self):
        entries = self.read(make_log([("w", 2, sectors(1, 2)), ("f",), ("w", 0, sectors(2))]))
        self.assertEqual([e.flush for e in entries], [False, True, False])
        self.assertEqual((entries[0].offset, entries[0].end), (2 * SECTOR, 4 * SECTOR))
        self.assertEqual(entries[2].data, sectors(2))

    def test_replay_writes_later_data_over_earlier(self):
        entries = self.read(make_log([("w", 0, sectors(1, 2)), ("w", 1, sectors(2))]))
        image = io.BytesIO(bytes(3 * SECTOR))
        apply(image, entries, [0, 1])
        self.assertEqual(image.getvalue(), sectors(1) + sectors(2) + sectors(0))

    def test_damaged_logs_are_refused(self):
        good = make_log([("w", 0, sectors(1))])
        for name, blob in [("wrong magic", b"\0" + good[1:]),
                           ("cut in the data", good[:-1]),
                           ("cut in the entries", good[:SECTOR + 10])]:
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    self.read(blob)


class CrashStatesTest(unittest.TestCase):
    def setUp(self):
        # w0 w1 w2 flush w3 w4 (entry 3 is the flush)
        with tempfile.NamedTemporaryFile() as f:
            f.write(make_log([("w", n, sectors(n)) for n in range(3)] + [("f",)]
                             + [("w", n, sectors(n)) for n in range(3, 5)]))
            f.flush()
            self.entries = read_log(f.name)

    def test_a_prefix_at_every_entry(self):
        states = crash_states.prefix_states(self.entries)
        self.assertEqual(len(states), len(self.entries) + 1)
        self.assertEqual(states[0][2], ())
        self.assertEqual(states[-1][2], (0, 1, 2, 4, 5))

    def test_cache_states_lose_only_writes_since_the_last_flush(self):
        states = crash_states.cache_states(self.entries, samples=50, seed=1)
        kept = [set(s[2]) for s in states]
        before, after = {0, 1, 2}, {4, 5}
        for state in kept:
            if state & after:
                self.assertTrue(before <= state, state)
        # Each single write of the first stretch dropped, then every proper
        # subset of three that is neither empty nor all-but-one.
        first = [s for s in kept if not s & after]
        self.assertIn({1, 2}, first)
        self.assertIn({0, 2}, first)
        self.assertIn({0, 1}, first)
        self.assertEqual(len(first), 3 + (2 ** 3 - 3 - 2))
        self.assertEqual(len({frozenset(s) for s in first}), len(first))
        self.assertNotIn(set(), first)
        self.assertNotIn(before, first)

    def test_samples_are_the_same_for_a_seed(self):
        a = crash_states.cache_states(self.entries, samples=2, seed=7)
        self.assertEqual(a, crash_states.cache_states(self.entries, samples=2, seed=7))

    def test_a_write_overwritten_in_full_makes_no_other_image(self):
        with tempfile.NamedTemporaryFile() as f:
            f.write(make_log([("w", 0, sectors(1)), ("w", 0, sectors(2, 2)), ("w", 1, sectors(3))]))
            f.flush()
            entries = read_log(f.name)
        cover = crash_states.covered_by_later(entries)
        self.assertEqual(crash_states.image_key((0, 1), cover), (1,))
        # Write 2 covers only half of write 1: both count.
        self.assertEqual(crash_states.image_key((1, 2), cover), (1, 2))


OLD, NEW = b"old motion" * 500, bytes(range(256)) * 40
DUMP, DUMP_OLD, DUMP_NEW = b"dump" * 900, b"earlier" * 700, b"new dump " * 1000
REFS = {"motion_old": OLD, "motion_new": NEW, "dump": DUMP, "dump_old": DUMP_OLD,
        "dump_new": DUMP_NEW}


def seen(d, tmp=None, clean=True):
    return {"mounted": True, "fsck_clean": clean, "fsck_text": "", "d": d, "tmp": tmp or {}}


class PromiseTest(unittest.TestCase):
    def test_describe(self):
        zeroed = NEW[:4096] + bytes(len(NEW) - 4096)
        for content, expected in [(None, "absent"), (b"", "empty"), (OLD, "old"), (NEW, "new"),
                                  (NEW[:100], "partial"), (zeroed, "zeros"),
                                  (bytes(len(NEW)), "zeros"), (OLD[:10], "old partial"),
                                  (NEW + b"x", "torn"), (b"x" + NEW[1:], "torn")]:
            with self.subTest(expected=expected, size=None if content is None else len(content)):
                self.assertEqual(describe(content, OLD, NEW), expected)

    def test_w(self):
        hidden = ".m.mot.tolvak-12-abc.new"
        kept = "m.mot.tmpw.0123456789abcdef.kept"
        cases = [
            # (what the folder holds, in place, problems expected)
            ({"m.mot": OLD, "m.mot.tmpw": DUMP}, False, False),
            ({"m.mot": NEW}, False, False),
            ({"m.mot": NEW, "m.mot.tmpw": DUMP, hidden: b"x"}, False, False),
            ({"m.mot": OLD, kept: DUMP}, False, False),
            ({"m.mot": NEW[:10], "m.mot.tmpw": DUMP}, False, True),
            ({"m.mot": OLD}, False, True),  # the dump lost, PATH still old
            ({"m.mot": OLD, kept: DUMP[:5]}, False, True),
            ({"m.mot": NEW, "m.mot.tmpw": DUMP[:5]}, False, True),
            ({"m.mot": NEW, "m.mot.new": b""}, False, True),
            ({"m.mot": NEW, "m.mot.tmp": b""}, False, True),
            ({"m.mot": b"", "m.mot.tmpw": DUMP}, True, False),
            ({"m.mot.tmpw": DUMP}, True, True),
        ]
        for d, in_place, bad in cases:
            with self.subTest(names=sorted(d), in_place=in_place):
                _, _, problems = promise.judge("w", in_place, seen(d), REFS)
                self.assertEqual(bool(problems), bad, problems)

    def test_w_that_reported_success(self):
        for d, bad in [({"m.mot": NEW}, False), ({"m.mot": OLD, "m.mot.tmpw": DUMP}, True)]:
            with self.subTest(names=sorted(d)):
                _, _, problems = promise.judge("w", False, seen(d), REFS, finished=True)
                self.assertEqual(bool(problems), bad, problems)

    def test_r(self):
        cases = [
            ({"m.mot": OLD, "m.mot.tmp": DUMP_OLD}, False, False),
            ({"m.mot": OLD}, False, False),
            ({"m.mot": OLD, "m.mot.tmp": b""}, False, False),
            ({"m.mot": OLD, "m.mot.tmp": DUMP_NEW[:7]}, False, False),
            ({"m.mot": OLD, "m.mot.tmp": bytes(len(DUMP_NEW))}, False, False),
            ({"m.mot": OLD, "m.mot.tmp": b"junk" + DUMP_NEW}, False, True),
            ({"m.mot": NEW, "m.mot.tmp": DUMP_NEW}, False, True),
            ({"m.mot": OLD, "m.mot.tmp.0123456789abcdef.kept": DUMP_NEW}, False, True),
            ({"m.mot": OLD, "m.mot.tmp": b"junk" + DUMP_NEW}, True, False),
            ({"m.mot": OLD}, True, True),
        ]
        for d, in_place, bad in cases:
            with self.subTest(names=sorted(d), in_place=in_place):
                _, _, problems = promise.judge("r", in_place, seen(d), REFS)
                self.assertEqual(bool(problems), bad, problems)

    def test_the_file_system_itself(self):
        whole = {"m.mot": NEW}
        for name, state in [("damage", seen(whole, clean=False)),
                            ("a temporary file left", seen(whole, tmp={"x": b""})),
                            ("not mountable", dict(seen(whole), mounted=False))]:
            with self.subTest(name):
                self.assertTrue(promise.judge("w", False, state, REFS)[2])


if __name__ == "__main__":
    unittest.main()

# SPDX-License-Identifier: MIT
"""The power-cut check: records a -w and a -r run of the tool on each file
system, with every route the tool has for putting its output in place,
then rebuilds every crash state of each recorded run and holds it to the
README's promise (promise.py). Run through .ci/powercut.sh, which builds
and fetches what this needs."""

import argparse
import collections
import multiprocessing
import os
import shutil
import sys
import time

import crash_states
import disks
import machine
import promise
from inspect_image import inspect
from write_log import apply, read_log

FILESYSTEMS = [
    # label, type, mount options in the machine
    ("ext4", "ext4", "rw"),
    ("ext4 noauto_da_alloc", "ext4", "noauto_da_alloc"),
    ("xfs", "xfs", "rw"),
]
ROUTES = [
    # label, operation, how the machine runs it
    ("-w", "w", "unnamed"),
    ("-r", "r", "unnamed"),
    ("-w named", "w", "named"),
    ("-r named", "r", "named"),
    ("-w in place", "w", "in place"),
    ("-r in place", "r", "in place"),
    ("cp in place", "w", "control"),
]
# Instead, with --broken: the tool with its flushes made no-ops, which the
# check must fail (as it fails a build that leaves out its flushes).
BROKEN_ROUTES = [
    ("-w no flush", "w", "no flush"),
    ("-w named no flush", "w", "named no flush"),
]


def command(op, route):
    tool = f"/bin/tolvak -{op} /mnt/d/m.mot"
    return {
        "unnamed": f"TMPDIR=/mnt/tmp {tool}",
        "named": f"TMPDIR=/mnt/tmp /bin/refuse tmpfile {tool}",
        "in place": f"TMPDIR=/mnt/tmp /bin/run_as {disks.USER} {disks.USER} {tool}",
        "control": "cp /mnt/src/new.mot /mnt/d/m.mot",
        "no flush": f"TMPDIR=/mnt/tmp /bin/refuse flush {tool}",
        "named no flush": f"TMPDIR=/mnt/tmp /bin/refuse flush /bin/refuse tmpfile {tool}",
    }[route]


class Scenario:
    def __init__(self, serial, fs_label, fs, options, label, op, route):
        self.serial, self.fs_label, self.fs, self.options = serial, fs_label, fs, options
        self.label, self.op, self.route = label, op, route
        self.in_place = route == "in place"
        # The naive control must be caught.
        self.must_fail = route == "control"
        self.entries = []
        self.base = self.image = self.log = ""
        self.status = ""
        self.mark = None


# Shared with the worker processes, which are forked after it is filled.
SCENARIOS = []
REFS = {}
SCRATCH = ""


def check_state(task):
    number, indices = task
    s = SCENARIOS[number]
    seen = inspect(s.fs, s.base, s.entries, indices, SCRATCH)
    # A state that holds the mark is one of after the run: one that
    # reported success must have left its output on the disk.
    finished = (s.mark in indices and s.status == "0" and s.op == "w"
                and s.route not in ("control", "in place"))
    return promise.judge(s.op, s.in_place, seen, REFS, finished)


def replayed_in_full(s):
    """The log must account for every byte the run changed: the base image
    with all logged writes applied is the disk qemu left."""
    copy = s.base + ".replayed"
    shutil.copyfile(s.base, copy)
    try:
        with open(copy, "r+b") as f:
            apply(f, s.entries, [n for n, e in enumerate(s.entries) if not e.flush])
        with open(copy, "rb") as a, open(s.image, "rb") as b:
            while True:
                x, y = a.read(1 << 20), b.read(1 << 20)
                if x != y:
                    return False
                if not x:
                    return True
    finally:
        os.unlink(copy)


def final_state_ok(s, outcome, leftovers, problems):
    """After the whole run the new output must be there: a run that did
    nothing would otherwise pass every state."""
    return outcome == "new" and not leftovers and (s.must_fail or not problems)


def main():
    global SCRATCH
    p = argparse.ArgumentParser()
    for name in ("work", "scratch", "tool", "refuse", "run-as", "make-motion", "busybox",
                 "kernel-root"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--samples", type=int, default=8,
                   help="random subsets per stretch between flushes")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--jobs", type=int, default=2)
    p.add_argument("--broken", action="store_true",
                   help="record a tool whose flushes do nothing instead: the check must fail")
    p.add_argument("--boot-timeout", type=int, default=900)
    a = p.parse_args()
    started = time.monotonic()
    SCRATCH = a.scratch
    os.makedirs(a.work, exist_ok=True)

    REFS.update(disks.make_files(a.tool, a.make_motion, os.path.join(a.work, "files")))
    routes = BROKEN_ROUTES if a.broken else ROUTES
    for fs_label, fs, options in FILESYSTEMS:
        for label, op, route in routes:
            n = len(SCENARIOS)
            s = Scenario(f"s{n}", fs_label, fs, options, label, op, route)
            s.image = os.path.join(a.scratch, s.serial + ".img")
            s.base = os.path.join(a.scratch, s.serial + ".base")
            s.log = os.path.join(a.scratch, s.serial + ".log")
            disks.make_disk(s.image, fs, op, s.in_place, route == "control", REFS, a.scratch)
            shutil.copyfile(s.image, s.base)
            SCENARIOS.append(s)

    kernel_root = a.kernel_root
    kernel = next(os.path.join(kernel_root, "boot", n)
                  for n in sorted(os.listdir(os.path.join(kernel_root, "boot")))
                  if n.startswith("vmlinuz-"))
    initramfs = os.path.join(a.work, "initramfs.gz")
    here = os.path.dirname(os.path.abspath(__file__))
    machine.make_initramfs(
        initramfs, kernel_root,
        {"busybox": a.busybox, "tolvak": a.tool, "refuse": a.refuse, "run_as": a.run_as},
        os.path.join(here, "init.sh"),
        [f"{s.serial} {s.fs} {s.options} {disks.mark_offset(s.fs) // 4096} {command(s.op, s.route)}"
         for s in SCENARIOS])
    print(f"recording {len(SCENARIOS)} runs in one boot of {os.path.basename(kernel)} (qemu, TCG)",
          flush=True)
    said, boot_took = machine.run(kernel, initramfs,
                                  [(s.serial, s.image, s.log) for s in SCENARIOS],
                                  os.path.join(a.work, "console.log"), a.boot_timeout)
    print(f"machine: {boot_took:.0f} s", flush=True)

    failures = []
    tasks = []
    weights = []
    for number, s in enumerate(SCENARIOS):
        status, words = said.get(s.serial, ("missing", ""))
        s.status = status
        if status == "missing":
            failures.append(f"{s.fs_label} {s.label}: the machine did not run it")
            continue
        s.entries = read_log(s.log)
        marks = [n for n, e in enumerate(s.entries)
                 if not e.flush and e.offset == disks.mark_offset(s.fs)]
        if len(marks) != 1 or s.entries[marks[0]].data != machine.MARK:
            failures.append(f"{s.fs_label} {s.label}: the log holds no mark of the run's end")
            continue
        s.mark = marks[0]
        if not replayed_in_full(s):
            failures.append(f"{s.fs_label} {s.label}: the log does not rebuild the final disk")
            continue
        s.states = (crash_states.prefix_states(s.entries)
                    + crash_states.cache_states(s.entries, a.samples, a.seed + number))
        cover = crash_states.covered_by_later(s.entries)
        unique = collections.OrderedDict()
        for kind, label, indices in s.states:
            unique.setdefault(crash_states.image_key(indices, cover), []).append((kind, label))
        s.unique = len(unique)
        for key, states in unique.items():
            tasks.append((number, key))
            weights.append(states)

    print(f"checking {len(tasks)} distinct disk images on {a.jobs} workers", flush=True)
    check_started = time.monotonic()
    with multiprocessing.get_context("fork").Pool(a.jobs) as pool:
        verdicts = pool.map(check_state, tasks, chunksize=4)
    check_took = time.monotonic() - check_started

    report = collections.OrderedDict((n, {"outcomes": collections.Counter(), "kinds": collections.Counter(),
                                          "leftovers": collections.Counter(), "bad": 0, "ended": 0,
                                          "examples": []})
                                     for n in range(len(SCENARIOS)))
    final = {}
    for (number, key), states, (outcome, leftovers, problems) in zip(tasks, weights, verdicts):
        r = report[number]
        s = SCENARIOS[number]
        everything = tuple(n for n, e in enumerate(s.entries) if not e.flush)
        if key == crash_states.image_key(everything, crash_states.covered_by_later(s.entries)):
            final[number] = (outcome, leftovers, problems)
        for kind, label in states:
            r["kinds"][kind] += 1
            r["ended"] += s.mark in key
            r["outcomes"][outcome] += 1
            for leftover in set(leftovers):
                r["leftovers"][leftover] += 1
            if problems:
                r["bad"] += 1
                if len(r["examples"]) < 3:
                    r["examples"].append(f"{kind} state, {label}: {'; '.join(problems)}")

    order = ["old", "new", "absent", "empty", "partial", "zeros", "old partial", "torn", "unmountable"]
    print()
    print(f"{'file system':22} {'run':18} {'exit':>4} {'states':>7} {'prefix':>6} {'cache':>6} "
          f"{'images':>6} {'ended':>5}  {'output after the cut':48} {'leftovers':18} {'broken':>6}  verdict")
    total = 0
    controls_caught = 0
    for number, s in enumerate(SCENARIOS):
        if not hasattr(s, "states"):
            continue
        r = report[number]
        count = sum(r["kinds"].values())
        total += count
        outcomes = " ".join(f"{k} {r['outcomes'][k]}" for k in order if r["outcomes"][k])
        leftovers = " ".join(f"{k} {v}" for k, v in sorted(r["leftovers"].items())) or "none"
        if s.must_fail:
            # Whether the copy tears on a file system depends on when the
            # journal commits during it (xfs often commits the copy whole):
            # the control must be caught on one file system at least.
            verdict = "caught, as it must be" if r["bad"] else "not torn this time"
            controls_caught += bool(r["bad"])
        else:
            verdict = "holds" if not r["bad"] else "BROKEN"
            if r["bad"]:
                failures.append(f"{s.fs_label} {s.label}: {r['bad']} states break the promise")
        if number not in final or not final_state_ok(s, *final[number]):
            failures.append(f"{s.fs_label} {s.label}: the finished run did not leave the new output "
                            f"alone in place ({final.get(number, ('not checked',))[0]})")
        print(f"{s.fs_label:22} {s.label:18} {s.status:>4} {count:>7} {r['kinds']['prefix']:>6} "
              f"{r['kinds']['cache']:>6} {s.unique:>6} {r['ended']:>5}  {outcomes:48} {leftovers:18} {r['bad']:>6}  {verdict}")
    print("exit: the run's status in the machine (-w in place ends 1: its folder lets no dump be deleted);"
          "\nstates: prefix (a cut after each log entry) and cache (writes lost since the last flush);"
          "\nimages: distinct disk images among them; ended: states after the run had exited; the output: PATH for -w, PATH.tmp for -r;"
          "\nleftovers and broken: states with such files, and states that break the promise")
    print()
    print(f"{total} crash states ({len(tasks)} distinct images) checked in {check_took:.0f} s; "
          f"machine {boot_took:.0f} s; all {time.monotonic() - started:.0f} s")
    for number, s in enumerate(SCENARIOS):
        for example in report[number]["examples"]:
            print(f"  {s.fs_label} {s.label}: {example}")
    if not a.broken and not controls_caught:
        failures.append("the naive control tore on no file system: the check may see nothing")
    if not a.broken and total < 1000:
        failures.append(f"only {total} crash states: too few to mean much")
    if failures:
        print("\nFAILED:")
        for f in failures:
            print("  " + f)
        return 1
    print("\nThe power-cut promise holds in every state, and the control tears as it must.")
    return 0


if __name__ == "__main__":
    sys.exit(main())

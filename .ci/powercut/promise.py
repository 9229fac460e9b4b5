# SPDX-License-Identifier: MIT
"""The README's promise for a power cut, applied to one crash state.

The output folder holds PATH (m.mot), and before the run the dump the run
reads (m.mot.tmpw, for -w) or an earlier dump (m.mot.tmp, for -r). After a
cut at any moment of the run, and on a disk that lost some of the writes it
had not yet been asked to flush:
  - the file system mounts and its checker finds nothing to repair;
  - -w: PATH is the whole old or the whole new motion file; the dump is
    whole or deleted, and deleted only once PATH is new (a whole copy
    moved aside as NAME.<hex>.kept counts as kept);
  - -r: PATH is untouched; PATH.tmp is the old dump, the new one, absent,
    empty, a first part of the new one, or the new one (or a first part)
    with some blocks read as zero bytes: the dump is not flushed, and a
    file system may record a file's size and blocks before its data;
  - written in place (the folder takes no new file), the output may be
    anything, as `cat new > PATH` would leave it, but never absent;
  - once a -w has exited with success (the state holds the mark the
    machine writes after the run), PATH is the new file: the tool flushed
    it and its name before it exited;
  - besides those names, only a hidden .NAME.tolvak-<pid>-<hex>.new, which
    the next run for that path removes, and .kept files holding exactly a
    file the run read; nothing in the folder for temporary files.
"""

import re

from inspect_image import describe

PATH, DUMP_IN, DUMP_OUT = "m.mot", "m.mot.tmpw", "m.mot.tmp"
HIDDEN = re.compile(r"^\.m\.mot(\.tmp)?\.tolvak-[0-9]+-[0-9a-f]+\.new$")
KEPT = re.compile(r"^(m\.mot\.tmpw?)\.[0-9a-f]{16}\.kept$")

ATOMIC_OUTPUT = {"old", "new"}
DUMP_AFTER_CUT = {"old", "new", "absent", "empty", "partial", "zeros"}


def detail(content, new):
    """Where a torn file parts from the new one, for the report."""
    if content is None or new is None:
        return ""
    same = next((n for n, (a, b) in enumerate(zip(content, new)) if a != b), min(len(content), len(new)))
    zeros = content[same:].count(0)
    return (f" ({len(content)} bytes of {len(new)}, as the new one up to {same}, "
            f"{zeros} zero bytes after)")


def judge(op, in_place, seen, refs, finished=False):
    """Returns (what the output holds, leftovers, problems)."""
    problems = []
    if not seen["mounted"]:
        return "unmountable", [], ["does not mount: " + seen["fsck_text"].strip()]
    if not seen["fsck_clean"]:
        problems.append("the checker finds damage: " + seen["fsck_text"].strip()[-300:])

    d = seen["d"]
    leftovers = []
    kept = {}
    for name, content in d.items():
        if not isinstance(content, bytes):
            problems.append(f"{name}: {content}")
        elif name in (PATH, DUMP_IN, DUMP_OUT):
            continue
        elif HIDDEN.match(name):
            leftovers.append("hidden")
        elif KEPT.match(name):
            leftovers.append("kept")
            kept.setdefault(KEPT.match(name).group(1), []).append(content)
        else:
            problems.append(f"a file no run removes: {name}")
    for name in seen["tmp"]:
        problems.append(f"left in the folder for temporary files: {name}")

    def content(name):
        value = d.get(name)
        return value if isinstance(value, bytes) else None

    motion = describe(content(PATH), refs["motion_old"], refs["motion_new"])
    if op == "w":
        outcome = motion
        if in_place:
            if motion == "absent":
                problems.append("PATH is gone")
        elif motion not in ATOMIC_OUTPUT:
            problems.append(f"PATH is {motion}" + detail(content(PATH), refs["motion_new"]))
        dump = describe(content(DUMP_IN), refs["dump"], None)
        if dump not in ("old", "absent"):
            problems.append(f"the dump is {dump}")
        for copy in kept.get(DUMP_IN, []):
            if copy != refs["dump"]:
                problems.append("a .kept dump is not the dump read")
        dump_whole = dump == "old" or refs["dump"] in kept.get(DUMP_IN, [])
        if not dump_whole and motion != "new":
            problems.append(f"the dump is deleted while PATH is {motion}")
        if content(DUMP_OUT) is not None:
            problems.append("PATH.tmp appeared")
        if finished and motion != "new":
            problems.append(f"PATH is {motion} after -w reported success")
    else:
        if motion != "old":
            problems.append(f"PATH is {motion}, a run of -r never writes it")
        outcome = describe(content(DUMP_OUT), refs["dump_old"], refs["dump_new"])
        if in_place:
            if outcome == "absent":
                problems.append("PATH.tmp is gone")
        elif outcome not in DUMP_AFTER_CUT:
            problems.append(f"PATH.tmp is {outcome}" + detail(content(DUMP_OUT), refs["dump_new"]))
        for copy in kept.get(DUMP_OUT, []):
            if copy != refs["dump_old"]:
                problems.append("a .kept dump is not the earlier PATH.tmp")
        if content(DUMP_IN) is not None:
            problems.append("PATH.tmpw appeared")
    return outcome, leftovers, problems

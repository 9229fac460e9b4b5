# SPDX-License-Identifier: MIT
"""The crash states of one recorded run, as lists of log entries to write.

A state is the base image (the disk before the run) with some of the log's
writes applied in log order:
  prefix   the disk as it stood after each entry of the log: a cut at
           that moment on a disk that writes everything it acknowledges
  cache    a disk with a volatile write cache that lost some of what it
           had acknowledged: every write before the last flush is on the
           medium (the flush made it so), and of the writes since that
           flush, any subset may be. For each stretch between two flushes
           (and after the last one) with two or more writes: each single
           write dropped, and a seeded random sample of other subsets. The
           two trivial subsets, all and none, are the prefixes at the
           stretch's ends and are not counted twice.
"""

import random


def prefix_states(entries):
    writes = []
    states = [("prefix", "before the run", ())]
    for n, e in enumerate(entries):
        if not e.flush:
            writes.append(n)
        states.append(("prefix", f"after entry {n}", tuple(writes)))
    return states


def _subsets(pending, samples, rng):
    k = len(pending)
    chosen = []
    seen = set()
    for drop in range(k):
        keep = tuple(p for j, p in enumerate(pending) if j != drop)
        chosen.append((f"write {pending[drop]} lost", keep))
        seen.add(keep)
    # Subsets other than all, none and all-but-one: 2^k - k - 2 of them.
    others = (1 << k) - k - 2 if k < 60 else samples
    wanted = min(samples, others)
    while wanted > 0:
        keep = tuple(p for p in pending if rng.random() < 0.5)
        if len(keep) in (0, k) or keep in seen:
            continue
        seen.add(keep)
        chosen.append((f"{k - len(keep)} of {k} writes lost", keep))
        wanted -= 1
    return chosen


def cache_states(entries, samples, seed):
    rng = random.Random(seed)
    states = []
    durable = []
    pending = []

    def close_stretch(where):
        if len(pending) >= 2:
            for label, keep in _subsets(pending, samples, rng):
                states.append(("cache", f"{label} before {where}", tuple(durable) + keep))

    for n, e in enumerate(entries):
        if e.flush:
            close_stretch(f"flush {n}")
            durable.extend(pending)
            pending.clear()
        else:
            pending.append(n)
    close_stretch("the end")
    return states


def covered_by_later(entries):
    """For each write, the later writes that overwrite all of it."""
    writes = [n for n, e in enumerate(entries) if not e.flush]
    cover = {}
    for a, i in enumerate(writes):
        ei = entries[i]
        cover[i] = [j for j in writes[a + 1:]
                    if entries[j].offset <= ei.offset and entries[j].end >= ei.end]
    return cover


def image_key(indices, cover):
    """Two states with the same key hold the same bytes: the writes that a
    later applied write overwrites in full make no difference."""
    applied = set(indices)
    return tuple(i for i in indices if not any(j in applied for j in cover[i]))

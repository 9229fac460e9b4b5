# SPDX-License-Identifier: MIT
"""Reads the log that qemu's blklogwrites block filter keeps of a disk.

The log uses the layout of the Linux kernel's dm-log-writes target, all
little-endian, in sectors of the size given when the log was made:
  sector 0      super block: magic, version, entry count (u64 each),
                sector size (u32)
  then entries  one sector with the entry header (first sector, sector
                count, flags, data length: u64 each), followed by the
                written data, sector count sectors of it
Flags: 1 flush, 2 FUA (written through to the medium), 4 discard, 8 mark.
A flush entry carries no data. Entries come in the order the writes and
flushes completed, so every write before a flush entry had completed when
that flush was issued.
"""

import struct

MAGIC = 0x6A736677736872
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8


class Entry:
    """One completed write (offset and data, in bytes) or flush."""

    __slots__ = ("flush", "fua", "offset", "data")

    def __init__(self, flush, fua, offset, data):
        self.flush = flush
        self.fua = fua
        self.offset = offset
        self.data = data

    @property
    def end(self):
        return self.offset + len(self.data)


def read_log(path):
    with open(path, "rb") as f:
        blob = f.read()
    magic, version, count, sector = struct.unpack_from("<QQQI", blob, 0)
    if magic != MAGIC or version != 1:
        raise ValueError(f"{path}: not a write log (magic {magic:#x}, version {version})")
    if sector < 512 or sector & (sector - 1):
        raise ValueError(f"{path}: sector size {sector}")
    entries = []
    at = sector
    for index in range(count):
        if at + sector > len(blob):
            raise ValueError(f"{path}: entry {index} of {count} lies past the end")
        first, sectors, flags, _ = struct.unpack_from("<QQQQ", blob, at)
        at += sector
        length = sectors * sector
        if flags & DISCARD:
            raise ValueError(f"{path}: entry {index} is a discard, which the check does not model")
        if flags & MARK:
            continue
        if flags & FLUSH and sectors == 0:
            entries.append(Entry(True, False, 0, b""))
            continue
        if at + length > len(blob):
            raise ValueError(f"{path}: data of entry {index} lies past the end")
        entries.append(Entry(False, bool(flags & FUA), first * sector, blob[at:at + length]))
        if flags & FLUSH:
            # A write that asked for a flush before it (REQ_PREFLUSH):
            # the flush comes first, then the write.
            entries.insert(len(entries) - 1, Entry(True, False, 0, b""))
        at += length
    return entries


def apply(image, entries, indices):
    """Writes the given log entries, in the given order, into an open image."""
    for i in indices:
        e = entries[i]
        if not e.flush:
            image.seek(e.offset)
            image.write(e.data)

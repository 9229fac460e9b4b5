# SPDX-License-Identifier: MIT
"""Builds one crash state's disk image and looks at it as the next boot
would: mounted (which replays the journal), every file of the output
folder and of the folder for temporary files read and named by what it
holds, then unmounted and checked by the file system's own checker.

Every image, loop device and mount point has a name of its own, and each
is removed again before the function returns, whatever happened.
"""

import os
import shutil
import subprocess
import tempfile

from write_log import apply

def _run(argv):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


BLOCK = 4096


def _new_with_zeros(content, new):
    """The new file's size (or less), each block of it either the new data
    or zero bytes: blocks the file system had allocated and recorded, but
    whose data had not reached the disk (ext4 reads them as zeros)."""
    if len(content) > len(new):
        return False
    for at in range(0, len(content), BLOCK):
        block = content[at:at + BLOCK]
        if block != new[at:at + len(block)] and block.count(0) != len(block):
            return False
    return True


def describe(content, old, new):
    """What a file holds, next to the old and the new version of it."""
    if content is None:
        return "absent"
    if old is not None and content == old:
        return "old"
    if new is not None and content == new:
        return "new"
    if len(content) == 0:
        return "empty"
    if new is not None and new.startswith(content):
        return "partial"
    if new is not None and _new_with_zeros(content, new):
        return "zeros"
    if old is not None and old.startswith(content):
        return "old partial"
    return "torn"


def _read_folder(root, folder):
    """Name -> bytes for each regular file; anything else -> its kind."""
    found = {}
    where = os.path.join(root, folder)
    for name in sorted(os.listdir(where)):
        path = os.path.join(where, name)
        if os.path.islink(path) or not os.path.isfile(path):
            found[name] = "not a regular file"
            continue
        with open(path, "rb") as f:
            found[name] = f.read()
    return found


def _fsck(fs, image):
    if fs == "xfs":
        result = _run(["xfs_repair", "-n", "-f", image])
    else:
        result = _run(["e2fsck", "-f", "-n", image])
    return result.returncode == 0, result.stdout[-2000:]


def inspect(fs, base, entries, indices, scratch):
    """Returns {'mounted', 'fsck_clean', 'fsck_text', 'd', 'tmp'} for the
    state made of base plus the given writes; 'd' and 'tmp' map the names
    in the output folder and in the folder for temporary files to their
    contents."""
    handle, image = tempfile.mkstemp(prefix="state-", suffix=".img", dir=scratch)
    os.close(handle)
    mount_point = tempfile.mkdtemp(prefix="mnt-", dir=scratch)
    device = None
    mounted = False
    seen = {"mounted": False, "fsck_clean": False, "fsck_text": "", "d": {}, "tmp": {}}
    try:
        shutil.copyfile(base, image)
        with open(image, "r+b") as f:
            apply(f, entries, indices)
        attach = _run(["losetup", "--find", "--show", image])
        if attach.returncode != 0:
            raise RuntimeError("losetup: " + attach.stdout)
        device = attach.stdout.strip()
        options = "nouuid" if fs == "xfs" else "defaults"
        result = _run(["mount", "-t", fs, "-o", options, device, mount_point])
        if result.returncode != 0:
            seen["fsck_text"] = "mount: " + result.stdout
        else:
            mounted = True
            seen["mounted"] = True
            seen["d"] = _read_folder(mount_point, "d")
            seen["tmp"] = _read_folder(mount_point, "tmp")
    finally:
        if mounted:
            _run(["umount", mount_point])
        if device:
            _run(["losetup", "-d", device])
        os.rmdir(mount_point)
    try:
        if seen["mounted"]:
            seen["fsck_clean"], seen["fsck_text"] = _fsck(fs, image)
    finally:
        os.unlink(image)
    return seen

# SPDX-License-Identifier: MIT
"""The files of the check and the disks they start on.

Every disk holds /d, the output folder, with PATH (m.mot, the old motion
file) and what the run reads or replaces, and /tmp, a sticky folder for
temporary files (the runs are given it as TMPDIR, so what they put there
is checked too). Disks are made small, with everything a later mount
would still write initialised now (ext4's inode tables and journal), so
that the logged writes are those of the run."""

import os
import shutil
import subprocess
import tempfile

SIZE_MB = {"ext4": 32, "xfs": 64}
USER = 1000
# The disk is 1 MiB larger than its file system: the machine writes a mark
# there, straight to the device, once the run has exited.
MARK_SPACE = 1 << 20


def mark_offset(fs):
    return SIZE_MB[fs] << 20


def _run(argv, **kwargs):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kwargs)


def make_files(tool, make_motion, folder):
    """The old and new versions of every file the runs touch, made with the
    tool under test: refs used to name what a crash state holds."""
    os.makedirs(folder, exist_ok=True)

    def motion(name, seed, frames):
        path = os.path.join(folder, name)
        _run([make_motion, path, "--objects", "20", "--frames", str(frames), "--seed", str(seed)])
        with open(path, "rb") as f:
            return f.read()

    def convert(flag, data, suffix_in, suffix_out):
        work = tempfile.mkdtemp(dir=folder)
        try:
            with open(os.path.join(work, "x.mot" + suffix_in), "wb") as f:
                f.write(data)
            _run([tool, flag, os.path.join(work, "x.mot")])
            with open(os.path.join(work, "x.mot" + suffix_out), "rb") as f:
                return f.read()
        finally:
            shutil.rmtree(work)

    old = motion("old.mot", 1, 1000)
    other = motion("other.mot", 2, 1100)
    earlier = motion("earlier.mot", 3, 900)
    dump = convert("-r", other, "", ".tmp")
    refs = {
        "motion_old": old,
        "dump": dump,
        "motion_new": convert("-w", dump, ".tmpw", ""),
        "dump_old": convert("-r", earlier, "", ".tmp"),
        "dump_new": convert("-r", old, "", ".tmp"),
    }
    return refs


def make_disk(image, fs, op, in_place, control, refs, scratch):
    with open(image, "wb") as f:
        f.truncate(mark_offset(fs) + MARK_SPACE)
    size = f"{SIZE_MB[fs]}m"
    if fs == "xfs":
        # Below its usual 300 MB floor, allowed for test file systems.
        _run(["mkfs.xfs", "-q", "-f", "-d", "size=" + size, image],
             env=dict(os.environ, TEST_DIR="1", TEST_DEV="1", QA_CHECK_FS="1"))
    else:
        _run(["mkfs.ext4", "-q", "-F", "-b", "4096",
              "-E", "lazy_itable_init=0,lazy_journal_init=0", image, size])
    mount_point = tempfile.mkdtemp(prefix="fill-", dir=scratch)
    device = subprocess.run(["losetup", "--find", "--show", image], check=True,
                            stdout=subprocess.PIPE, text=True).stdout.strip()
    try:
        _run(["mount", "-t", fs, device, mount_point])
        try:
            _fill(mount_point, op, in_place, control, refs)
        finally:
            _run(["umount", mount_point])
    finally:
        _run(["losetup", "-d", device])
        os.rmdir(mount_point)


def _fill(root, op, in_place, control, refs):
    def put(path, data):
        with open(os.path.join(root, path), "wb") as f:
            f.write(data)
        if in_place:
            os.chown(os.path.join(root, path), USER, USER)

    os.mkdir(os.path.join(root, "d"), 0o755)
    os.mkdir(os.path.join(root, "tmp"))
    os.chmod(os.path.join(root, "tmp"), 0o1777)
    put("d/m.mot", refs["motion_old"])
    if op == "w":
        put("d/m.mot.tmpw", refs["dump"])
    else:
        put("d/m.mot.tmp", refs["dump_old"])
    if control:
        os.mkdir(os.path.join(root, "src"))
        put("src/new.mot", refs["motion_new"])

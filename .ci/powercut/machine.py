# SPDX-License-Identifier: MIT
"""The machine the recorded runs happen on: a Debian kernel taken from its
package (unpacked, never installed on this machine), an initramfs made of
busybox, the tool and two small helpers, and one virtio disk per scenario,
each behind qemu's blklogwrites filter, which logs every write and flush
the disk completes. qemu runs under TCG: no KVM is needed."""

import gzip
import lzma
import os
import re
import shutil
import subprocess
import time

MODULES = ["virtio_pci", "virtio_blk", "crc32c_generic", "ext4", "xfs"]
# What the machine writes past the file system once a run has exited.
MARK = b"the run has exited\n".ljust(4096, b"\0")


def _module_paths(kernel_root):
    found = {}
    for folder, _, files in os.walk(os.path.join(kernel_root, "lib", "modules")):
        for name in files:
            for suffix in (".ko", ".ko.xz"):
                if name.endswith(suffix):
                    found[name[: -len(suffix)].replace("-", "_")] = os.path.join(folder, name)
    return found


def _load_order(kernel_root):
    """The modules to load, each after the ones it depends on."""
    paths = _module_paths(kernel_root)
    order = []

    def visit(name):
        name = name.replace("-", "_")
        if name in order:
            return
        if name not in paths:
            raise RuntimeError(f"module {name} is not in the kernel package")
        depends = subprocess.run(["modinfo", "-F", "depends", paths[name]], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout.strip()
        for dependency in filter(None, depends.split(",")):
            visit(dependency)
        order.append(name)

    for module in MODULES:
        visit(module)
    return [(name, paths[name]) for name in order]


def make_initramfs(out, kernel_root, programs, init_script, scenario_lines):
    """programs: name in /bin -> path of a static program on this machine."""
    tree = out + ".tree"
    shutil.rmtree(tree, ignore_errors=True)
    for folder in ("bin", "dev", "proc", "sys", "mnt", "tmp", "modules"):
        os.makedirs(os.path.join(tree, folder))
    for name, path in programs.items():
        shutil.copy(path, os.path.join(tree, "bin", name))
    shutil.copy(init_script, os.path.join(tree, "init"))
    with open(os.path.join(tree, "mark"), "wb") as f:
        f.write(MARK)
    os.chmod(os.path.join(tree, "init"), 0o755)
    with open(os.path.join(tree, "scenarios"), "w") as f:
        f.write("".join(line + "\n" for line in scenario_lines))
    names = []
    for name, path in _load_order(kernel_root):
        target = os.path.join(tree, "modules", name + ".ko")
        if path.endswith(".xz"):
            with lzma.open(path) as src, open(target, "wb") as dst:
                shutil.copyfileobj(src, dst)
        else:
            shutil.copy(path, target)
        names.append(name + ".ko")
    with open(os.path.join(tree, "modules", "order"), "w") as f:
        f.write("".join(n + "\n" for n in names))
    listing = subprocess.run(["find", "."], cwd=tree, check=True, stdout=subprocess.PIPE).stdout
    archive = subprocess.run(["cpio", "--quiet", "-o", "-H", "newc"], cwd=tree, input=listing,
                             check=True, stdout=subprocess.PIPE).stdout
    with gzip.open(out, "wb", compresslevel=1) as f:
        f.write(archive)
    shutil.rmtree(tree)


def run(kernel, initramfs, disks, console_log, timeout):
    """disks: (serial, image, log) each; the logs are made here. Returns
    {serial: (exit status, what the command said)} from the machine's
    console."""
    argv = ["qemu-system-x86_64", "-machine", "pc,accel=tcg", "-cpu", "max", "-m", "512",
            "-smp", "1", "-nographic", "-no-reboot", "-nodefaults", "-serial", "stdio",
            "-kernel", kernel, "-initrd", initramfs,
            "-append", "console=ttyS0 quiet panic=-1 mitigations=off"]
    for serial, image, log in disks:
        open(log, "wb").close()
        argv += ["-blockdev", f"driver=file,filename={image},node-name={serial}-disk",
                 "-blockdev", f"driver=file,filename={log},node-name={serial}-log",
                 "-blockdev", f"driver=blklogwrites,node-name={serial},file={serial}-disk,"
                              f"log={serial}-log,log-append=off,log-sector-size=512",
                 "-device", f"virtio-blk-pci,drive={serial},serial={serial}"]
    started = time.monotonic()
    with open(console_log, "w") as out:
        subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                       timeout=timeout, check=True)
    took = time.monotonic() - started
    results = {}
    done = False
    with open(console_log, errors="replace") as f:
        for line in f:
            # The console's first line may start with terminal controls.
            found = re.search(r"RESULT (\S+) (\S+) ?(.*)", line)
            if found:
                results[found.group(1)] = (found.group(2), found.group(3).strip())
            done = done or "ALL DONE" in line
    if not done:
        raise RuntimeError(f"the machine stopped before its last scenario: see {console_log}")
    return results, took

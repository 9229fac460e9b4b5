#!/usr/bin/env bash
# The power-cut check: records a -w and a -r run of the tool, built
# statically from this tree, on ext4, ext4 with noauto_da_alloc and xfs in
# a qemu machine (TCG), then rebuilds and checks every crash state of each
# run on this machine (.ci/powercut/check.py says what a state is and
# promise.py what must hold in it). Needs root (loop devices, mounts) and a
# Debian 12 apt; installs what it needs. Ends non-zero when the promise
# breaks, when the naive control is not caught, or when anything is left
# behind.
#
#   bash .ci/powercut.sh            the check, as CI runs it
#   bash .ci/powercut.sh --broken   a tool whose flushes do nothing instead,
#                                   which the check must fail
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
updated=false
update_once() { $updated || apt-get update -qq; updated=true; }
packages=(qemu-system-x86 busybox-static xfsprogs e2fsprogs cpio kmod python3 cmake ninja-build g++)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  update_once
  # Where CI has already taken qemu-user from bookworm-backports, qemu's
  # system emulator may have to come from there too.
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    apt-get install -y -qq --no-install-recommends -t bookworm-backports "${missing[@]}" >/dev/null
fi

work=build/powercut
mkdir -p "$work"
export PYTHONDONTWRITEBYTECODE=1

# The check's own parts first: the log's layout, the crash states, the
# promise.
python3 -m unittest discover -s .ci/powercut -p 'test_*.py'

# The tool as the release packages build it (static), so that it runs in a
# machine that has no C library of its own.
cmake -S . -B "$work/tool" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTOLVAK_TESTS=OFF -DTOLVAK_STATIC=ON >/dev/null
cmake --build "$work/tool" --target tolvak -j2 >/dev/null
g++ -O2 -o "$work/make_motion" bench/make_motion.cpp
gcc -O2 -Wall -Wextra -Werror -static -o "$work/refuse" .ci/powercut/refuse.c
gcc -O2 -Wall -Wextra -Werror -static -o "$work/run_as" .ci/powercut/run_as.c

# Debian's current kernel, unpacked from its package: installing it would
# run the package's hooks on this machine.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
}
kernel_package=$(kernel_package)
if [ -z "$kernel_package" ]; then
  update_once
  kernel_package=$(kernel_package)
fi
kernel_root="$work/kernel/$kernel_package"
if [ ! -d "$kernel_root/boot" ]; then
  rm -rf "$work/kernel"
  mkdir -p "$work/kernel"
  (cd "$work/kernel" && apt-get download "$kernel_package" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  dpkg -x "$work/kernel/$kernel_package"_*.deb "$kernel_root"
fi

# Disk images and mount points live in memory where there is room (a
# container's /dev/shm may be small), each under a name of its own in a
# folder of this run's own.
scratch_parent=$PWD/$work
if [ "$(df --output=avail -k /dev/shm 2>/dev/null | tail -n 1)" -gt $((4 << 20)) ] 2>/dev/null; then
  scratch_parent=/dev/shm
fi
scratch=$(mktemp -d "$scratch_parent/tolvak-powercut.XXXXXX")
left_behind() {
  losetup -a | grep -F "$scratch" || true
  grep -F "$scratch" /proc/mounts || true
}
finish() {
  local status=$? leftovers
  leftovers=$(left_behind)
  if [ -n "$leftovers" ]; then
    printf 'left behind:\n%s\n' "$leftovers"
    status=1
  fi
  rm -rf "$scratch"
  exit "$status"
}
trap finish EXIT

nice -n 10 python3 .ci/powercut/check.py \
  --work "$work/run" --scratch "$scratch" \
  --tool "$work/tool/tolvak" --refuse "$work/refuse" --run-as "$work/run_as" \
  --make-motion "$work/make_motion" --busybox /bin/busybox \
  --kernel-root "$kernel_root" "$@"

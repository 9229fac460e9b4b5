#!/usr/bin/env bash
# The CI legs that run programs for other processors: the 32-bit Windows
# tests under 32-bit Wine, the Linux builds for i386 (-m32), arm64, armhf
# and s390x under qemu, the 64-bit ARM tarball in an empty root, and the
# 32-bit Windows tool against the native one.
#
#   bash .ci/emulated.sh [LEG...]      (as root)
#
# It runs itself again inside a user and mount namespace of its own: from
# Linux 6.7 on such a namespace gets a binfmt_misc of its own, where qemu is
# registered here for each processor, so the machine's own registrations
# stay as they are. The kernel then hands every foreign program to qemu, the
# programs a test starts and Wine's 32-bit helpers included. The namespace
# maps every user and group id to itself (not only root, as
# `unshare --map-root-user` would): tests that switch to an ordinary user
# (setuid 65534) work there as they do outside.
#
# LEGs (default: all of them): windows-x86 linux-x86 linux-x86-float-sample
# linux-arm64 linux-armhf linux-s390x arm64-tarball windows-x86-run, and the one-off
# above-4gib, which is not in the default list. Expects the tools .ci/run
# installs; windows-x86-run, arm64-tarball and above-4gib expect the
# packages leg's output (and the bench build's make_motion).
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh

if [ "${TOLVAK_EMULATION_NAMESPACE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "run me as root" >&2; exit 2; }
  # unshare enters the namespace and waits on the gate; meanwhile this
  # (the parent's) root writes its identity maps, which only a process
  # with those ids outside may do; then the gate opens.
  gate=$ci_dir/namespace-gate
  rm -f "$gate"
  mkfifo "$gate"
  TOLVAK_EMULATION_NAMESPACE=1 unshare --user --mount --fork -- \
    bash -c 'read -r _ <"$0" && exec bash "$@"' "$gate" "$PWD/.ci/emulated.sh" "$@" &
  pid=$!
  while [ "$(readlink "/proc/$pid/ns/user")" = "$(readlink /proc/self/ns/user)" ]; do
    kill -0 "$pid" 2>/dev/null || { echo "unshare failed" >&2; exit 1; }
    sleep 0.1
  done
  echo '0 0 4294967295' >"/proc/$pid/uid_map"
  echo '0 0 4294967295' >"/proc/$pid/gid_map"
  echo open >"$gate"
  status=0
  wait "$pid" || status=$?
  rm -f "$gate"
  exit "$status"
fi

binfmt=/proc/sys/fs/binfmt_misc
mount -t binfmt_misc none "$binfmt"

# register NAME MAGIC MASK: the masks and magics are qemu's own (from its
# qemu-binfmt-conf.sh): ELF executables of that machine, of either type.
# F opens the emulator now, so that it runs programs in an empty root too.
register() {
  printf '%s' ":qemu-$1:M::$2:$3:/usr/bin/qemu-$1:F" >"$binfmt/register"
}
register i386 \
  '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00' \
  '\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
register aarch64 \
  '\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00' \
  '\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
register arm \
  '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00' \
  '\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
register s390x \
  '\x7fELF\x02\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x16' \
  '\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff'
echo "binfmt_misc of this namespace: $(ls "$binfmt" | tr '\n' ' ')"
/usr/bin/qemu-i386 --version | head -n 1

legs=("$@")
[ ${#legs[@]} -gt 0 ] || legs=(windows-x86 linux-x86 linux-x86-float-sample linux-arm64 linux-armhf linux-s390x arm64-tarball windows-x86-run)

# A Wine prefix of the namespace's own, under build/: its wineserver (the
# native 64-bit one, which serves the 32-bit loader too) belongs to this
# namespace's root.
export WINEPREFIX="$PWD/build/wine32-prefix"
stop_wineserver() { /usr/lib/wine/wineserver64 -k 2>/dev/null || true; }
trap stop_wineserver EXIT

# cross_leg PRESET: configure, build and run the unit and end-to-end tests
# (the workflow of that name), then list the cases that skipped.
cross_leg() {
  rm -rf "build/$1/test-results"
  cmake --workflow --preset "$1" --fresh
  report_skips "$1" "build/$1/test-results"
}

# run_leg LEG: one leg; the loop below runs each in a process of its own,
# so that a failing leg stops itself but not the legs after it.
run_leg() {
  local leg=$1
  case $leg in
    windows-x86)
      section "Windows x86 cross build, unit and end-to-end tests under 32-bit Wine (qemu-i386)"
      cross_leg windows-x86
      stop_wineserver
      ;;
    linux-x86)
      section "Linux x86 (-m32, SSE2 arithmetic), unit and end-to-end tests under qemu-i386"
      cross_leg linux-x86
      ;;
    linux-x86-float-sample)
      # The every-float checks on a seeded sample of 100 million bit
      # patterns (and the edge values) instead of all 2^32, which would take
      # hours under the emulator; the -m32 build computes in SSE2 as the
      # 32-bit Windows one does. Each case is checked by name, as natively.
      section "Linux x86 (-m32): the every-float checks on a seeded sample of 10^8 floats, under qemu-i386"
      rm -f build/linux-x86/every-float-sample.xml
      TOLVAK_FLOAT_SAMPLE=100000000 GTEST_OUTPUT=xml:build/linux-x86/every-float-sample.xml \
        /usr/bin/qemu-i386 build/linux-x86/tests/tolvak_unit_tests --gtest_filter='*Every*Float*'
      bash .ci/check_every_float.sh build/linux-x86/every-float-sample.xml
      ;;
    linux-arm64 | linux-armhf | linux-s390x)
      section "Linux ${leg#linux-} cross build, unit and end-to-end tests under qemu"
      cross_leg "$leg"
      ;;
    arm64-tarball)
      section "The 64-bit ARM tarball: its static tool in an empty root, under qemu-aarch64"
      bash .ci/check_packages.sh --arm64-tarball
      ;;
    windows-x86-run)
      section "32-bit Windows: the x86 zip's tool under wine and qemu, against the native tool"
      bash .ci/compare_windows32.sh build/package/tolvak build/packages/tolvak-*-win32.zip build/bench/bench/make_motion
      ;;
    above-4gib)
      # A one-off, not one of CI's legs (see compare_windows32.sh).
      section "32-bit Windows: the x86 zip's tool on a motion file above 4 GiB, against the native tool"
      bash .ci/compare_windows32.sh --above-4gib build/package/tolvak build/packages/tolvak-*-win32.zip \
        build/bench/bench/make_motion "${TMPDIR:-/tmp}"
      ;;
    *)
      echo "unknown leg: $leg" >&2
      exit 2
      ;;
  esac
}

failed=()
for leg in "${legs[@]}"; do
  status=0
  started=$SECONDS
  run_leg "$leg" &
  wait $! || status=$?
  leg_start=$started
  if [ "$status" = 0 ]; then
    done_leg "$leg"
  else
    done_leg "$leg FAILED (status $status)"
    failed+=("$leg")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  printf -- '---- the emulated legs that failed: %s\n' "${failed[*]}"
  exit 1
fi

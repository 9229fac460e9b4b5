#!/usr/bin/env bash
# Checks what the packages in build/packages hold (made by
# `cmake --workflow --preset package`, or `package-linux` with
# --linux-only):
#   - lintian reports nothing on the .deb (errors, warnings, and its
#     informational and pedantic notes too);
#   - the .deb lists usr/bin/tolvak, dynamically linked as Debian's policy
#     wants, with its copyright file, and its man page renders with man -l;
#   - the .tar.gz holds bin/tolvak, the man page, the README and LICENSE;
#     its tool is static and, alone in an otherwise empty root folder
#     (chroot), converts the sample both ways with the same bytes as the
#     .deb's dynamic tool;
#   - the exe in each Windows zip is a PE of the right machine type and
#     carries the version resource and the application manifest (a
#     resource of type RT_MANIFEST holding asInvoker, longPathAware and the
#     supported Windows versions); the zip holds README and LICENSE too;
#   - the x64 exe converts the sample under wine with the native dump.
#
# With --arm64-tarball it checks the 64-bit ARM tarball alone
# (`cmake --workflow --preset linux-arm64-release`, which `package` runs):
# the files it holds, a static aarch64 tool, and that tool alone in an
# empty root converting the sample both ways with the bytes of the x86-64
# tarball's tool. The kernel hands that tool to qemu-aarch64 through
# binfmt_misc, registered with the F flag (the emulator is opened at
# registration, so the empty root needs no copy of it): .ci/emulated.sh
# runs this check in its namespace.
set -euo pipefail
linux_only=false
arm64_tarball=false
case "${1:-}" in
  --linux-only) linux_only=true ;;
  --arm64-tarball) arm64_tarball=true ;;
esac
cd "$(dirname "$0")/.."
repo=$PWD

version=$(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt | head -n 1)
packages=build/packages
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvak-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# in_root ROOT COMMAND...: COMMAND with ROOT as its root folder.
in_root() {
  local root=$1
  shift
  if [ "$(id -u)" = 0 ]; then chroot "$root" "$@"; else unshare --map-root-user --root="$root" "$@"; fi
}

# check_tarball_in_empty_root TOOL REFERENCE_TOOL: TOOL, alone in a root
# folder that holds nothing but itself and the sample (no loader, no
# libraries, no /proc, no /dev), converts the sample with -r and that dump
# back with -w; both outputs must equal REFERENCE_TOOL's.
check_tarball_in_empty_root() {
  local root=$work/empty-root reference=$work/reference
  rm -rf "$root" "$reference"
  mkdir -p "$root" "$reference"
  cp "$1" "$root/tolvak"
  cp examples/sample.mot "$root/sample.mot"
  cp examples/sample.mot "$reference/sample.mot"
  in_root "$root" /tolvak -r /sample.mot || fail "$1 failed on -r in an empty root"
  cp "$root/sample.mot.tmp" "$root/back.mot.tmpw"
  in_root "$root" /tolvak -w /back.mot || fail "$1 failed on -w in an empty root"
  "$2" -r "$reference/sample.mot"
  cp "$reference/sample.mot.tmp" "$reference/back.mot.tmpw"
  "$2" -w "$reference/back.mot"
  cmp "$root/sample.mot.tmp" "$reference/sample.mot.tmp" || fail "$1: its dump differs from that of $2"
  cmp "$root/back.mot" "$reference/back.mot" || fail "$1: its -w output differs from that of $2"
  [ ! -e "$root/back.mot.tmpw" ] || fail "$1 left its dump in the empty root"
}

# check_tarball SYSTEM FILE_PATTERN: the tarball's files; its tool is
# static and of the machine FILE_PATTERN names. Sets static_tool.
check_tarball() {
  local top=$work/tolvak-$version-$1 f
  tar -xzf "$packages/tolvak-$version-$1.tar.gz" -C "$work"
  static_tool=$top/bin/tolvak
  for f in bin/tolvak share/man/man1/tolvak.1.gz share/doc/tolvak/README.md share/doc/tolvak/LICENSE; do
    [ -f "$top/$f" ] || fail "the $1 .tar.gz has no $f"
  done
  file -b "$static_tool" | grep -q 'statically linked' || fail "the $1 .tar.gz's tool is not statically linked: $(file -b "$static_tool")"
  file -b "$static_tool" | grep -Eq "$2" || fail "the $1 .tar.gz's tool is not for $2: $(file -b "$static_tool")"
  echo "$1 tar.gz: bin/tolvak (statically linked, $2), man page, README, LICENSE"
}

if $arm64_tarball; then
  ls -l "$packages/tolvak-$version-Linux-aarch64.tar.gz"
  check_tarball Linux x86-64
  reference_tool=$work/reference-tolvak
  cp "$static_tool" "$reference_tool"
  check_tarball Linux-aarch64 'ARM aarch64'
  check_tarball_in_empty_root "$static_tool" "$reference_tool"
  echo "aarch64 tar.gz tool in an empty root, under qemu-aarch64: -r and -w give the x86-64 tool's bytes"
  exit 0
fi

if $linux_only; then
  ls -l "$packages"/tolvak*"$version"*.deb "$packages/tolvak-$version-Linux.tar.gz"
else
  ls -l "$packages"/tolvak*"$version"*.{deb,tar.gz,zip}
fi

deb=$packages/tolvak_${version}_amd64.deb
# Every tag, down to the informational ones, counts as a failure.
lintian_status=0
lintian_out=$(lintian --display-info --pedantic --fail-on error,warning,info,pedantic "$deb" 2>&1) || lintian_status=$?
lintian_out=$(printf '%s\n' "$lintian_out" | grep -v 'running with root privileges' || true)
[ "$lintian_status" = 0 ] && [ -z "$lintian_out" ] || fail "lintian on $deb (status $lintian_status): $lintian_out"
echo "deb: lintian reports nothing (lintian $(lintian --version | sed 's/^Lintian v//'))"
dpkg -c "$deb" >"$work/deb-list"
grep -q ' \./usr/bin/tolvak$' "$work/deb-list" || fail "$deb does not list usr/bin/tolvak"
dpkg-deb -x "$deb" "$work/deb"
page=$work/deb/usr/share/man/man1/tolvak.1.gz
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$work/page.txt") || fail "man -l failed"
[ -z "$warnings" ] || fail "the man page renders with warnings: $warnings"
grep -q "tolvak $version" "$work/page.txt" || fail "the man page does not show version $version"
[ -f "$work/deb/usr/share/doc/tolvak/copyright" ] || fail "the .deb has no copyright file"
file -b "$work/deb/usr/bin/tolvak" | grep -q 'dynamically linked' || fail "the .deb's tool is not dynamically linked"
echo "deb: usr/bin/tolvak listed, dynamically linked; copyright file; man page renders ($(wc -l <"$work/page.txt") lines)"

check_tarball Linux x86-64
check_tarball_in_empty_root "$static_tool" "$work/deb/usr/bin/tolvak"
echo "tar.gz tool in an empty root: -r and -w give the dynamic tool's bytes"

$linux_only && exit 0

# The resource section's root directory lists one entry per resource type:
# a 16-byte header whose last two 16-bit fields count named and numbered
# entries, then 8 bytes per entry, numbered ones holding their type id.
has_resource_type() {  # has_resource_type RSRC_FILE TYPE_ID
  local named numbered
  read -r named numbered < <(od -An -tu2 -j12 -N4 "$1")
  od -An -tu4 -w8 -j$((16 + 8 * named)) -N$((8 * numbered)) "$1" | awk -v t="$2" '$1 == t { found = 1 } END { exit !found }'
}

check_manifest() {  # check_manifest ZIP EXE
  local rsrc=$work/rsrc.bin
  x86_64-w64-mingw32-objcopy -O binary --only-section=.rsrc "$2" "$rsrc" || fail "$1: no resource section"
  has_resource_type "$rsrc" 24 || fail "$1: the exe has no manifest resource"
  local want
  for want in 'level="asInvoker"' '<longPathAware [^>]*>true</longPathAware>' \
      '35138b9a-5d96-4fbd-8e2d-a2440225f93a' '4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38' \
      '1f676c76-80e1-4239-95bb-83d0f6d0da78' '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a'; do
    grep -aq "$want" "$rsrc" || fail "$1: the manifest lacks $want"
  done
}

check_zip() {  # check_zip SYSTEM FILE_PATTERN
  local zip=$packages/tolvak-$version-$1.zip dir=$work/$1
  unzip -q "$zip" -d "$dir"
  local exe=$dir/tolvak-$version-$1/tolvak.exe
  [ -f "$dir/tolvak-$version-$1/README.md" ] || fail "$zip has no README.md"
  [ -f "$dir/tolvak-$version-$1/LICENSE" ] || fail "$zip has no LICENSE"
  file -b "$exe" | grep -E "$2" >/dev/null || fail "$zip: $(file -b "$exe")"
  # The version resource's strings are UTF-16.
  strings -el "$exe" >"$dir/strings"
  grep -qx "ProductVersion" "$dir/strings" || fail "$zip: no version resource"
  grep -qx "$version" "$dir/strings" || fail "$zip: the version resource does not say $version"
  check_manifest "$zip" "$exe"
  echo "$1 zip: $(file -b "$exe" | cut -d, -f1), version resource $version, manifest"
}
check_zip win64 '^PE32\+ executable \(console\) x86-64'
check_zip win32 '^PE32 executable \(console\) Intel 80386'

# The x64 exe on the sample, against the native tool.
mkdir -p "$work/native" "$work/wine"
cp examples/sample.mot "$work/native/sample.mot"
cp examples/sample.mot "$work/wine/sample.mot"
"$work/deb/usr/bin/tolvak" -r "$work/native/sample.mot"
(cd "$work/wine" && sh "$repo/cmake/wine-run.sh" "$work/win64/tolvak-$version-win64/tolvak.exe" -r sample.mot)
cmp "$work/native/sample.mot.tmp" "$work/wine/sample.mot.tmp" || fail "the x64 exe's dump differs from the native one"
echo "win64 exe under wine: the sample's dump equals the native one"

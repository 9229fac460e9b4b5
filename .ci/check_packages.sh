#!/usr/bin/env bash
# Checks what the packages in build/packages hold (made by
# `cmake --workflow --preset package`):
#   - the .deb lists usr/bin/tolvak, and its man page renders with man -l;
#   - the .tar.gz holds bin/tolvak, the man page and the README;
#   - the exe in each Windows zip is a PE of the right machine type and
#     carries the version resource; the zip holds the README too;
#   - the x64 exe converts the sample under wine with the native dump.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

version=$(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt | head -n 1)
packages=build/packages
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvak-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

ls -l "$packages"/tolvak*"$version"*.{deb,tar.gz,zip}

deb=$packages/tolvak_${version}_amd64.deb
dpkg -c "$deb" >"$work/deb-list"
grep -q ' \./usr/bin/tolvak$' "$work/deb-list" || fail "$deb does not list usr/bin/tolvak"
dpkg-deb -x "$deb" "$work/deb"
page=$work/deb/usr/share/man/man1/tolvak.1
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$work/page.txt") || fail "man -l failed"
[ -z "$warnings" ] || fail "the man page renders with warnings: $warnings"
grep -q "tolvak $version" "$work/page.txt" || fail "the man page does not show version $version"
echo "deb: usr/bin/tolvak listed; man page renders ($(wc -l <"$work/page.txt") lines)"

tar -xzf "$packages/tolvak-$version-Linux.tar.gz" -C "$work"
for f in bin/tolvak share/man/man1/tolvak.1 share/doc/tolvak/README.md; do
  [ -f "$work/tolvak-$version-Linux/$f" ] || fail "the .tar.gz has no $f"
done
echo "tar.gz: bin/tolvak, man page, README"

check_zip() {  # check_zip SYSTEM FILE_PATTERN
  local zip=$packages/tolvak-$version-$1.zip dir=$work/$1
  unzip -q "$zip" -d "$dir"
  local exe=$dir/tolvak-$version-$1/tolvak.exe
  [ -f "$dir/tolvak-$version-$1/README.md" ] || fail "$zip has no README.md"
  file -b "$exe" | grep -E "$2" >/dev/null || fail "$zip: $(file -b "$exe")"
  # The version resource's strings are UTF-16.
  strings -el "$exe" >"$dir/strings"
  grep -qx "ProductVersion" "$dir/strings" || fail "$zip: no version resource"
  grep -qx "$version" "$dir/strings" || fail "$zip: the version resource does not say $version"
  echo "$1 zip: $(file -b "$exe" | cut -d, -f1), version resource $version"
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

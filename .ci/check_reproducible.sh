#!/usr/bin/env bash
# Checks that the packages in build/packages (from
# `cmake --workflow --preset package`) come out the same byte for byte from
# another build: a second clone of the same commit in another folder, built
# with umask 077, the time zone UTC+14 and the clock three days ahead
# (libfaketime, Debian's faketime), so that the builder's permissions, the
# local date and the time of building and of checkout would all show if
# they reached a package. Every package's sha256 must match; on a
# difference diffoscope shows where. The second build's packages then go
# through .ci/check_packages.sh (lintian included) as the first did.
#
#   bash .ci/check_reproducible.sh      (after the package workflow)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvak-rebuild.XXXXXX")
trap 'rm -rf "$work"' EXIT
clone=$work/another/folder/tolvak
commit=$(git rev-parse HEAD)
git clone -q --no-checkout --no-hardlinks "$repo" "$clone"
(
  umask 077
  git -C "$clone" checkout -q --detach "$commit"
  cd "$clone"
  echo "second build: $clone at $(git rev-parse --short HEAD), umask $(umask), TZ=Pacific/Kiritimati, clock +3 days"
  TZ=Pacific/Kiritimati faketime -f +3d date
  TZ=Pacific/Kiritimati faketime -f +3d cmake --workflow --preset package >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log"; fail "the second build failed"; }
)

mapfile -t names < <(cd build/packages && ls -- *.deb *.tar.gz *.zip)
mapfile -t second_names < <(cd "$clone/build/packages" && ls -- *.deb *.tar.gz *.zip)
[ "${names[*]}" = "${second_names[*]}" ] ||
  fail "the two builds made different packages: ${names[*]} / ${second_names[*]}"
differ=0
for name in "${names[@]}"; do
  first=$(sha256sum <"build/packages/$name" | cut -d' ' -f1)
  second=$(sha256sum <"$clone/build/packages/$name" | cut -d' ' -f1)
  if [ "$first" = "$second" ]; then
    echo "same: $first  $name"
  else
    echo "DIFFERENT: $name ($first / $second)"
    diffoscope --no-progress "build/packages/$name" "$clone/build/packages/$name" || true
    differ=1
  fi
done
[ "$differ" = 0 ] || fail "the packages differ between the two builds (diffoscope above)"

echo "the second build's packages:"
bash "$clone/.ci/check_packages.sh"

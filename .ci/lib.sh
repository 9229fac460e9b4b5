# SPDX-License-Identifier: MIT
# Shared by .ci/run and .ci/emulated.sh (sourced, from the top of the
# source tree): leg headers and times, and the skipped test cases of every
# leg, kept in build/ci/ so that the legs run inside the emulation
# namespace report into the same summary as the others.

ci_dir=build/ci
mkdir -p "$ci_dir"
leg_start=$SECONDS
section() {
  printf '\n==== %s ====\n' "$*"
  leg_start=$SECONDS
}
done_leg() {
  local took=$((SECONDS - leg_start))
  printf -- '---- %s: done in %ds\n' "$1" "$took"
  printf '%s %d\n' "$1" "$took" >>"$ci_dir/times"
}

# report_skips LEG RESULTS_DIR: the GoogleTest cases of LEG that skipped
# themselves (GTEST_SKIP), with their reasons, from the XML reports the
# test programs wrote into RESULTS_DIR (cmake/list_skipped_tests.cmake).
# ctest alone counts a program with skipped cases as passed. A leg that
# left no report at all fails here: its skips would go unseen.
report_skips() {
  local leg=$1 results=$2 listing
  listing=$(cmake -DRESULTS="$results" -P cmake/list_skipped_tests.cmake 2>&1)
  printf '%s\n' "$listing" | sed "s/^/---- $leg: /"
  if printf '%s\n' "$listing" | grep -q '^Skipped test cases: no test reports'; then
    printf -- '---- %s: the test programs wrote no XML report into %s\n' "$leg" "$results"
    return 1
  fi
  printf '%s\n' "$listing" | sed -n "s/^  /$leg: /p" >>"$ci_dir/skips"
}

#!/usr/bin/env bash
# Checks the XML report of a run of the every-float cases (GoogleTest's
# --gtest_filter='*Every*Float*' with TOLVAK_EXHAUSTIVE=1): names every case
# it holds and fails unless there is at least one and each of them ran to
# the end and passed. The cases skip themselves when not asked for, so a
# skip here means the checks did not run.
#
#   check_every_float.sh REPORT.xml
set -euo pipefail
report=${1:?usage: check_every_float.sh REPORT.xml}
[ -s "$report" ] || { echo "every-float: no report at $report" >&2; exit 1; }

# One line per case: classname.name result failures, where result is
# GoogleTest's "completed" or "skipped" and failures counts its <failure>
# elements (a case's element ends at "</testcase>" or closes itself).
cases=$(awk '
  /<testcase / {
    name = $0; sub(/.* name="/, "", name); sub(/".*/, "", name)
    cls = $0; sub(/.* classname="/, "", cls); sub(/".*/, "", cls)
    result = $0; sub(/.* result="/, "", result); sub(/".*/, "", result)
    current = cls "." name; results[current] = result; failures[current] = 0
    order[++n] = current
    if ($0 ~ /\/>[[:space:]]*$/) current = ""
    next
  }
  /<failure / && current != "" { failures[current]++ }
  /<\/testcase>/ { current = "" }
  END { for (i = 1; i <= n; i++) print order[i], results[order[i]], failures[order[i]] }
' "$report")

[ -n "$cases" ] || { echo "every-float: the report lists no case" >&2; exit 1; }
bad=0
while read -r name result failed; do
  if [ "$result" = completed ] && [ "$failed" = 0 ]; then
    echo "every-float: ran and passed: $name"
  else
    echo "every-float: NOT RUN OR FAILED: $name (result $result, $failed failures)"
    bad=1
  fi
done <<<"$cases"
[ "$bad" = 0 ]

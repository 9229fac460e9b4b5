#!/usr/bin/env bash
# Runs the 32-bit Windows build, the reference platform, on single
# conversions and compares each with the native build, byte for byte.
#
#   .ci/compare_windows32.sh NATIVE_TOLVAK WIN32_ZIP [MAKE_MOTION]
#   .ci/compare_windows32.sh --above-4gib NATIVE_TOLVAK WIN32_ZIP MAKE_MOTION [FOLDER]
#
# The runner: 32-bit wine (Debian wine32:i386) under qemu-i386 user-mode
# emulation (qemu 10), registered with binfmt_misc; .ci/emulated.sh runs
# this script in a namespace that registers it.
#
# Inputs: the sample, the fuzz seed corpora (at most MAX_CORPUS files,
# default 60, in name order), a few motion files from MAKE_MOTION when
# given, two of them above 8 MB (the conversions go threaded from 4 MB on,
# -r on the motion file and -w on its dump alike), and the native dump of
# every motion file. Each motion file is converted with -r and each dump
# with -w, plus the usage text, an unknown flag and missing inputs. Every
# conversion runs in a fresh folder holding only its input, once natively
# and once under wine; the two must agree on standard output, exit status
# and every file left in the folder.
#
# --above-4gib is a one-off, not run by CI: MAKE_MOTION makes a motion file
# above 4 GiB in FOLDER (default: TMPDIR or /tmp; it needs about 32 GB
# free there), both tools convert it with -r, then its dump back with -w,
# timed, and the outputs are compared byte for byte, the -w ones with the
# original file too (its values survive the dump exactly). Every file is
# deleted afterwards.
#
# The tool writes nothing to standard error and exits with 0, 1 or 2, so a
# run under wine that writes to standard error, exits otherwise or takes
# longer than its time limit has failed in the emulator or in wine: it is
# retried once.
set -euo pipefail

above_4gib=false
if [ "${1:-}" = --above-4gib ]; then
  above_4gib=true
  shift
fi
usage="usage: compare_windows32.sh [--above-4gib] NATIVE_TOLVAK WIN32_ZIP [MAKE_MOTION [FOLDER]]"
native=$(realpath "${1:?$usage}")
zip=$(realpath "${2:?$usage}")
make_motion=${3:-}
max_corpus=${MAX_CORPUS:-60}
repo=$(cd "$(dirname "$0")/.." && pwd)
wine=/usr/lib/wine/wine
# The native server, which serves the 32-bit loader as well.
wineserver=/usr/lib/wine/wineserver64

missing=()
[ -x "$wine" ] || missing+=("32-bit wine ($wine; Debian package wine32:i386)")
[ -x /usr/bin/qemu-i386 ] || missing+=("qemu-i386 (Debian package qemu-user, version 10 from bookworm-backports)")
[ -e /proc/sys/fs/binfmt_misc/qemu-i386 ] || missing+=("the qemu-i386 binfmt_misc entry (see .ci/emulated.sh)")
command -v unzip >/dev/null || missing+=("unzip")
$above_4gib && [ -z "$make_motion" ] && missing+=("MAKE_MOTION, which --above-4gib needs")
if [ ${#missing[@]} -gt 0 ]; then
  printf 'missing: %s\n' "${missing[@]}" >&2
  exit 2
fi

start=$SECONDS
if $above_4gib; then
  work=$(mktemp -d "${4:-${TMPDIR:-/tmp}}/tolvak-win32.XXXXXX")
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/tolvak-win32.XXXXXX")
fi
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
stop() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap stop EXIT

unzip -q -j "$zip" '*/tolvak.exe' -d "$work/bin"
exe="$work/bin/tolvak.exe"
file "$exe" | grep -q 'PE32 executable.*Intel 80386' || { echo "not a 32-bit PE: $(file "$exe")" >&2; exit 1; }

echo "starting a wine prefix (the first start takes a while under the emulator)"
"$wineserver" -p </dev/null >/dev/null 2>&1 || true
"$wine" wineboot -i </dev/null >/dev/null 2>&1
echo "prefix ready after $((SECONDS - start)) s"

# --- Above 4 GiB (one-off) -----------------------------------------------------
if $above_4gib; then
  # 24 objects: 1,924 bytes a frame; 2,240,000 frames make 4,309,760,796
  # bytes, past the 32-bit limit of 4,294,967,296.
  huge=$work/huge.mot
  "$make_motion" "$huge" --objects 24 --frames 2240000 --seed 5 --values dyadic >/dev/null
  echo "motion file: $(stat -c %s "$huge") bytes; free in $work: $(df -h --output=avail "$work" | tail -n 1)"
  mkdir "$work/native" "$work/windows"
  # timed NAME COMMAND...: runs COMMAND, prints its time and exit status.
  timed() {
    local name=$1 begin=$SECONDS status=0
    shift
    "$@" >"$work/$name.stdout" 2>"$work/$name.stderr" </dev/null || status=$?
    echo "$name: exit status $status, $((SECONDS - begin)) s, output: $(tr -d '\r' <"$work/$name.stdout" | head -c 200)"
  }
  ln "$huge" "$work/native/huge.mot"
  ln "$huge" "$work/windows/huge.mot"
  (cd "$work/native" && timed native-r "$native" -r huge.mot)
  (cd "$work/windows" && timed windows-r "$wine" "$exe" -r huge.mot)
  result=0
  if cmp "$work/native/huge.mot.tmp" "$work/windows/huge.mot.tmp"; then
    echo "-r: the two dumps are equal, $(stat -c %s "$work/native/huge.mot.tmp") bytes"
  else
    echo "-r: the dumps DIFFER"
    result=1
  fi
  rm -f "$work/native/huge.mot" "$work/windows/huge.mot" "$work/windows/huge.mot.tmp"
  # Each -w deletes its dump: one copy for each tool.
  cp "$work/native/huge.mot.tmp" "$work/windows/back.mot.tmpw"
  mv "$work/native/huge.mot.tmp" "$work/native/back.mot.tmpw"
  (cd "$work/native" && timed native-w "$native" -w back.mot)
  (cd "$work/windows" && timed windows-w "$wine" "$exe" -w back.mot)
  for side in native windows; do
    if cmp "$huge" "$work/$side/back.mot"; then
      echo "-w ($side): gives back the original motion file byte for byte"
    else
      echo "-w ($side): DIFFERS from the original motion file"
      result=1
    fi
  done
  exit "$result"
fi

# --- Inputs -------------------------------------------------------------------
inputs="$work/inputs"
mkdir -p "$inputs/motion" "$inputs/dump"
cp "$repo/examples/sample.mot" "$inputs/motion/sample.mot"
n=0
while IFS= read -r f; do
  [ "$n" -lt "$max_corpus" ] || break
  n=$((n + 1))
  name=$(basename "$(dirname "$f")")-$(basename "$f")
  case "$f" in
    */fuzz_read_motion/* | */fuzz_round_trip/*) cp "$f" "$inputs/motion/$name" ;;
    *) cp "$f" "$inputs/dump/$name" ;;  # dumps and single dump lines
  esac
done < <(find "$repo/fuzz/corpus" -type f | LC_ALL=C sort)
if [ -n "$make_motion" ]; then
  "$make_motion" "$inputs/motion/gen-random-bits.mot" --objects 5 --frames 7 --seed 2 --values random-bits
  "$make_motion" "$inputs/motion/gen-dyadic.mot" --objects 4 --frames 3 --seed 3 --values dyadic
  "$make_motion" "$inputs/motion/gen-skeleton.mot" --objects 24 --frames 5 --seed 4 --values realistic
  # Above 8 MB, for the threaded conversions: 8.5 MB motion files whose
  # dumps take 17 to 25 MB.
  "$make_motion" "$inputs/motion/large-realistic.mot" --objects 24 --frames 4400 --seed 6 --values realistic
  "$make_motion" "$inputs/motion/large-random-bits.mot" --objects 24 --frames 4400 --seed 7 --values random-bits
fi >/dev/null
# The native dump of every motion file, as -w input. A corpus file whose
# counts call for a large dump is left out: the emulator is slow.
for m in "$inputs"/motion/*; do
  d="$work/native-dump"
  rm -rf "$d" && mkdir "$d" && cp "$m" "$d/in"
  (cd "$d" && "$native" -r in >/dev/null) || true
  if [ -f "$d/in.tmp" ] && { [ "$(stat -c %s "$d/in.tmp")" -le 1048576 ] || [[ $m == */large-* ]]; }; then
    cp "$d/in.tmp" "$inputs/dump/$(basename "$m").tmp"
  fi
done

# --- Running and comparing ----------------------------------------------------
compared=0
retries=0
failures=0

# run_case NAME SETUP_FILE SETUP_AS ARGS...: SETUP_FILE (or "" for none) is
# copied into a fresh folder as SETUP_AS, then the tool runs there with ARGS.
run_case() {
  local name=$1 setup=$2 as=$3 limit=120
  shift 3
  # A large input gets more time: under the emulator it takes a minute.
  [[ $name != large-* ]] || limit=600
  local a="$work/case/native" b="$work/case/windows"
  rm -rf "$work/case"
  mkdir -p "$a/files" "$b/files"
  if [ -n "$setup" ]; then
    cp "$setup" "$a/files/$as"
    cp "$setup" "$b/files/$as"
  fi
  local status=0
  (cd "$a/files" && "$native" "$@" >"$a/stdout" 2>"$a/stderr") || status=$?
  echo "$status" >"$a/status"

  local attempt
  for attempt in 1 2; do
    if [ "$attempt" = 2 ]; then
      retries=$((retries + 1))
      echo "  retry $name: the first run failed in the emulator ($(cat "$b/status"), $(head -c 200 "$b/stderr"))"
      rm -rf "$b/files" && mkdir "$b/files"
      [ -z "$setup" ] || cp "$setup" "$b/files/$as"
    fi
    status=0
    (cd "$b/files" && timeout "$limit" "$wine" "$exe" "$@" >"$b/stdout" 2>"$b/stderr" </dev/null) || status=$?
    echo "$status" >"$b/status"
    case "$status" in 0 | 1 | 2) [ -s "$b/stderr" ] || break ;; esac
  done

  compared=$((compared + 1))
  if ! cmp -s "$a/stdout" "$b/stdout" || ! cmp -s "$a/status" "$b/status" ||
     ! diff -r "$a/files" "$b/files" >/dev/null || [ -s "$b/stderr" ]; then
    failures=$((failures + 1))
    echo "DIFFERENT: $name (tolvak $*)"
    echo "  exit status: native $(cat "$a/status"), windows $(cat "$b/status")"
    cmp "$a/stdout" "$b/stdout" 2>&1 | sed 's/^/  stdout: /' || true
    diff -r "$a/files" "$b/files" 2>&1 | head -n 5 | sed 's/^/  files: /' || true
    head -c 300 "$b/stderr" | sed 's/^/  windows stderr: /'
  fi
}

large=0
large_seconds=0
for m in "$inputs"/motion/*; do
  case_start=$SECONDS
  run_case "$(basename "$m")" "$m" in.mot -r in.mot
  [[ $m != */large-* ]] || { large=$((large + 1)); large_seconds=$((large_seconds + SECONDS - case_start)); }
done
for d in "$inputs"/dump/*; do
  case_start=$SECONDS
  run_case "$(basename "$d")" "$d" in.mot.tmpw -w in.mot
  [[ $d != */large-* ]] || { large=$((large + 1)); large_seconds=$((large_seconds + SECONDS - case_start)); }
done
run_case "usage text" "" "" -r
run_case "unknown flag" "$inputs/motion/sample.mot" in.mot -x in.mot
run_case "missing motion file" "" "" -r absent.mot
run_case "missing dump" "" "" -w absent.mot
run_case "extra arguments" "$inputs/motion/sample.mot" in.mot -r in.mot more words

echo "32-bit Windows under wine and qemu: $compared conversions compared ($large large ones, in $large_seconds s)," \
     "$failures different," \
     "retries needed: $retries, time: $((SECONDS - start)) s"
[ "$failures" = 0 ]

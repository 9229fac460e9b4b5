#!/usr/bin/env bash
# Runs the 32-bit Windows build, the reference platform, on single
# conversions and compares each with the native build, byte for byte.
#
#   .ci/compare_windows32.sh NATIVE_TOLVAK WIN32_ZIP [MAKE_MOTION]
#
# The runner: 32-bit wine (Debian wine32:i386) under qemu-i386 user-mode
# emulation, registered with binfmt_misc (.ci/run sets both up). Whole test
# suites hang under this emulator, so the checks here are single runs.
#
# Inputs: the sample, the fuzz seed corpora (at most MAX_CORPUS files,
# default 60, in name order), a few motion files from MAKE_MOTION when given,
# and the native dump of every motion file. Each motion file is converted
# with -r and each dump with -w, plus the usage text, an unknown flag and
# missing inputs. Every conversion runs in a fresh folder holding only its
# input, once natively and once under wine; the two must agree on standard
# output, exit status and every file left in the folder.
#
# The tool writes nothing to standard error and exits with 0, 1 or 2, so a
# run under wine that writes to standard error, exits otherwise or takes
# longer than 120 s has failed in the emulator or in wine: it is retried once.
set -euo pipefail

native=$(realpath "${1:?usage: compare_windows32.sh NATIVE_TOLVAK WIN32_ZIP [MAKE_MOTION]}")
zip=$(realpath "${2:?usage: compare_windows32.sh NATIVE_TOLVAK WIN32_ZIP [MAKE_MOTION]}")
make_motion=${3:-}
max_corpus=${MAX_CORPUS:-60}
repo=$(cd "$(dirname "$0")/.." && pwd)
wine=/usr/lib/wine/wine
wineserver=/usr/lib/wine/wineserver32

missing=()
[ -x "$wine" ] || missing+=("32-bit wine ($wine; Debian package wine32:i386)")
[ -x /usr/bin/qemu-i386-static ] || missing+=("qemu-i386-static (Debian package qemu-user-static)")
[ -e /proc/sys/fs/binfmt_misc/qemu-i386 ] || missing+=("the qemu-i386 binfmt_misc entry (see .ci/run)")
command -v unzip >/dev/null || missing+=("unzip")
if [ ${#missing[@]} -gt 0 ]; then
  printf 'missing: %s\n' "${missing[@]}" >&2
  exit 2
fi

start=$SECONDS
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvak-win32.XXXXXX")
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
fi >/dev/null
# The native dump of every motion file, as -w input. A corpus file whose
# counts call for a large dump is left out: the emulator is slow.
for m in "$inputs"/motion/*; do
  d="$work/native-dump"
  rm -rf "$d" && mkdir "$d" && cp "$m" "$d/in"
  (cd "$d" && "$native" -r in >/dev/null) || true
  if [ -f "$d/in.tmp" ] && [ "$(stat -c %s "$d/in.tmp")" -le 1048576 ]; then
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
  local name=$1 setup=$2 as=$3
  shift 3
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
    (cd "$b/files" && timeout 120 "$wine" "$exe" "$@" >"$b/stdout" 2>"$b/stderr" </dev/null) || status=$?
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

for m in "$inputs"/motion/*; do
  run_case "$(basename "$m")" "$m" in.mot -r in.mot
done
for d in "$inputs"/dump/*; do
  run_case "$(basename "$d")" "$d" in.mot.tmpw -w in.mot
done
run_case "usage text" "" "" -r
run_case "unknown flag" "$inputs/motion/sample.mot" in.mot -x in.mot
run_case "missing motion file" "" "" -r absent.mot
run_case "missing dump" "" "" -w absent.mot
run_case "extra arguments" "$inputs/motion/sample.mot" in.mot -r in.mot more words

echo "32-bit Windows under wine and qemu: $compared conversions compared, $failures different," \
     "retries needed: $retries, time: $((SECONDS - start)) s"
[ "$failures" = 0 ]

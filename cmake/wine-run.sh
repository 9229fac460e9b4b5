#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a Windows program under Wine: the cross builds' test emulator.
#
#   wine-run.sh [--win32] PROGRAM [ARGS...]
#
# Without --win32 the 64-bit loader runs the program; with it, the 32-bit
# loader (Debian's wine32:i386), which this machine can only start through
# qemu-i386 registered with binfmt_misc (see .ci/emulated.sh). Both talk to
# the same native 64-bit wineserver, which serves 32-bit programs as well.
#
# Uses its own Wine prefix (WINEPREFIX if set, else one per user and kind
# under /tmp), created on first use, and keeps one wineserver alive across
# the many short processes of a test run; it goes away by itself a minute
# after the last one. Wine's own diagnostics are silenced unless WINEDEBUG
# is set.
set -e

if [ "${1:-}" = --win32 ]; then
  shift
  bits=32
  wine=${TOLVAK_WINE:-/usr/lib/wine/wine}
else
  bits=64
  wine=${TOLVAK_WINE:-/usr/lib/wine/wine64}
fi
# A 64-bit prefix cannot host the 32-bit loader alone, nor the other way
# round: each kind gets a prefix of its own by default.
WINEPREFIX=${WINEPREFIX:-${TMPDIR:-/tmp}/tolvak-wine$bits-$(id -u)}
WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX WINEDEBUG

# Debian keeps the loaders and the server outside PATH.
wineserver=${TOLVAK_WINESERVER:-/usr/lib/wine/wineserver64}
[ -x "$wine" ] || wine=$(command -v "wine$bits" || command -v wine)
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

mkdir -p "$WINEPREFIX"
# Succeeds only when no server for this prefix was running yet. Then start
# the prefix (creating it on first use) from a process of its own: Wine's
# background services outlive it and keep the output handles they inherit,
# which must not be a test runner's pipes, or the runner would wait for
# them until the server goes away.
if "$wineserver" -p60 </dev/null >/dev/null 2>&1; then
  "$wine" wineboot </dev/null >/dev/null 2>&1 || true
fi

exec "$wine" "$@"

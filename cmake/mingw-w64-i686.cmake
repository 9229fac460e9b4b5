# SPDX-License-Identifier: MIT
#
# Cross build for 32-bit Windows, the reference platform. Its tests run
# under Debian's 32-bit Wine (wine-run.sh --win32), whose loader this
# machine can only start through qemu-i386 (qemu 10: 7.2 hangs in threaded
# programs) registered with binfmt_misc: CI runs this build's tests inside
# a user namespace of its own that registers it (.ci/emulated.sh).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TOLVAK_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh --win32)

# SPDX-License-Identifier: MIT
#
# Cross build for 32-bit Windows, the reference platform. CI runs the tool
# this builds: the tool of the win32 zip converts under 32-bit Wine, which
# qemu emulates on x86-64 hosts, and every result is compared with the
# native tool's (.ci/compare_windows32.sh). Only the test programs are
# compiled and not run (the windows-x86 preset): whole test suites hang
# under that emulation.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TOLVAK_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

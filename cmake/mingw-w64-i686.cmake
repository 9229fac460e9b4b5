# SPDX-License-Identifier: MIT
#
# Cross build for 32-bit Windows, the reference platform. The windows-x86
# preset compiles its tests without running them: whole test suites hang
# under 32-bit Wine emulated by qemu on x86-64 hosts. CI runs the tool of
# the win32 zip that way on single conversions instead, and compares every
# result with the native tool's (.ci/compare_windows32.sh).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TOLVAK_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

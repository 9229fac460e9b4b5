# SPDX-License-Identifier: MIT
#
# Cross build for Linux on 64-bit ARM (Debian arm64), tests under
# qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TOLVAK_LINUX_TRIPLE aarch64-linux-gnu)
set(TOLVAK_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

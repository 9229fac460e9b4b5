# SPDX-License-Identifier: MIT
#
# Cross build for Linux on 32-bit ARM with hardware floating point (Debian
# armhf), tests under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TOLVAK_LINUX_TRIPLE arm-linux-gnueabihf)
set(TOLVAK_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

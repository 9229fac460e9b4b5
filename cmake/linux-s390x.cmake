# SPDX-License-Identifier: MIT
#
# Cross build for Linux on IBM Z (Debian s390x), the big-endian platform:
# the motion file stays little-endian there, so every field is swapped on
# the way in and out. Tests under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(TOLVAK_LINUX_TRIPLE s390x-linux-gnu)
set(TOLVAK_QEMU_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

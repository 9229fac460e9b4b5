# SPDX-License-Identifier: MIT
#
# Shared part of the toolchains for Linux on other processors: Debian's
# cross compilers (g++-<triple>), tests run by qemu user-mode emulation
# (Debian 12 backports' qemu-user, version 10, whose emulators are static
# programs named qemu-<arch>). The including file sets
# CMAKE_SYSTEM_PROCESSOR, TOLVAK_LINUX_TRIPLE and TOLVAK_QEMU_ARCH first.
#
# The test programs are linked dynamically, as on the native test build:
# the unit label holds a run with a shim preloaded (LD_PRELOAD), which a
# static program would silently ignore. qemu finds the target's loader and
# libraries under the cross sysroot /usr/<triple>: -L here for the programs
# ctest starts, QEMU_LD_PREFIX (set by the test presets) for the tool that
# the end-to-end tests start, which the kernel hands to qemu through
# binfmt_misc. The release presets link the tool statically and need
# neither.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${TOLVAK_LINUX_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TOLVAK_LINUX_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${TOLVAK_LINUX_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-${TOLVAK_QEMU_ARCH} -L /usr/${TOLVAK_LINUX_TRIPLE})

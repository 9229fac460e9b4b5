# SPDX-License-Identifier: MIT
#
# Linux on 32-bit x86 (Debian i386), built on x86-64 with the host
# compiler and -m32 (Debian's g++-12-multilib). The top CMakeLists.txt adds
# -msse2 -mfpmath=sse to every 32-bit x86 build. This machine cannot start
# 32-bit programs itself, so tests run under qemu-i386; the multilib
# loader and libraries (/lib/ld-linux.so.2, /usr/lib32) are where qemu
# looks by default. The test programs are linked dynamically for the
# reason given in linux-cross.cmake.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# The kernel headers' asm/ folder: Debian's g++-multilib makes it
# reachable through a /usr/include/asm link, but that package conflicts
# with the cross compilers CI installs beside it, so CI installs
# g++-12-multilib alone and the folder is searched last here (the x86
# headers in it serve both word sizes).
set(tolvak_m32_flags "-m32 -idirafter /usr/include/x86_64-linux-gnu")
set(CMAKE_C_FLAGS_INIT "${tolvak_m32_flags}")
set(CMAKE_CXX_FLAGS_INIT "${tolvak_m32_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
# The host's GoogleTest is a 64-bit library: build it from its sources.
set(CMAKE_DISABLE_FIND_PACKAGE_GTest ON)

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-i386)

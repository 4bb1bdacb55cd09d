# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and arm64 libraries installed beside the native ones
# (zlib1g-dev:arm64, libgtest-dev:arm64, after `dpkg --add-architecture arm64`):
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The cross C library lives below /usr/aarch64-linux-gnu; the multi-arch
# packages put their libraries in /usr/lib/aarch64-linux-gnu and their headers
# in /usr/include, so "/" is searched too, with the arm64 library directory
# named by CMAKE_LIBRARY_ARCHITECTURE. Programs (python3, the code generators)
# come from the build machine.
#
# Test programs and the tool run under qemu-aarch64 (Debian's qemu-user),
# which CTest and gtest_discover_tests use through
# CMAKE_CROSSCOMPILING_EMULATOR. Pass -DCMAKE_CROSSCOMPILING_EMULATOR=... to
# replace it. The guest's library path names the cross C library first: its
# dynamic loader (from /usr/aarch64-linux-gnu) would otherwise load the
# multi-arch libc.so.6 of libc6:arm64 from /lib/aarch64-linux-gnu, a
# different build of glibc whose private interface to the loader differs,
# and such a program hangs when it starts its first thread or forks.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib CACHE STRING
      "Runs the arm64 programs on the build machine")
endif()

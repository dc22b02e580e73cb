# Cross-builds the project for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu, on the arm64
# libraries that Debian's multiarch installs beside the host's (zlib1g-dev:arm64 and the others
# scripts/setup names), and runs the test programs under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The C library of the cross toolchain, then the multiarch directories of the arm64 packages
# (/usr/lib/aarch64-linux-gnu) and the architecture-independent ones (CMake packages of the
# header-only libraries); programs are the host's.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The emulator, the static build first: the host's loader then has no part in it, whatever a
# test sets for the emulated program (a library to preload reaches it through QEMU_SET_ENV). The
# arm64 loader and C library are libc6:arm64's, at the places the programs name: qemu 7.2's -L (a
# root for them) makes a forked emulated process hang. "max" has every feature the emulator knows,
# CRC32 and PMULL among them.
find_program(KYV_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KYV_QEMU_AARCH64} -cpu max)

# Cross build for 64-bit Arm Linux with Debian's aarch64 toolchain; ctest
# runs the programs under qemu-user with the aarch64 sysroot's loader. Libraries and
# packages come from that sysroot only, so the host's (Google Benchmark,
# Crypto++) are not picked up.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(VARNELO_SYSROOT /usr/aarch64-linux-gnu CACHE PATH "aarch64 libraries for linking and for qemu")
set(CMAKE_FIND_ROOT_PATH ${VARNELO_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks at aarch64 packages only (Debian's multiarch folder).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:${VARNELO_SYSROOT}/lib/pkgconfig)

set(VARNELO_QEMU qemu-aarch64 CACHE FILEPATH "qemu-user for aarch64")
# The programs start through the sysroot's dynamic loader, which finds the
# sysroot's libraries by --library-path, and not with qemu's -L: -L makes
# qemu look up every absolute path in the sysroot first, "/" included, so a
# walk that opens "/" and goes down one name at a time (the output layer's)
# would start in /usr/aarch64-linux-gnu and find no /tmp there.
set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNELO_QEMU} ${VARNELO_SYSROOT}/lib/ld-linux-aarch64.so.1
    --library-path ${VARNELO_SYSROOT}/lib)

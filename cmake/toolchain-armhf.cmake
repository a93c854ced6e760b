# Cross build for 32-bit ARM Linux (hard-float), the devices' architecture.
#
# Two ways to find the target's libraries:
#  - Debian multiarch (the default): the armhf -dev packages installed next to the host's
#    (`dpkg --add-architecture armhf`, then e.g. libfmt-dev:armhf); the cross compiler
#    already searches /usr/include/arm-linux-gnueabihf and /usr/lib/arm-linux-gnueabihf.
#  - A device SDK's sysroot: pass -DCMAKE_SYSROOT=/path/to/sysroot; headers, libraries and
#    pkg-config files are then taken from there only.
#
# The compilers default to Debian's g++-arm-linux-gnueabihf; an SDK's can be named with
# -DKEYSTOW_CROSS_PREFIX=/opt/sdk/bin/arm-linux-gnueabihf- (the prefix of gcc and g++).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KEYSTOW_CROSS_PREFIX "arm-linux-gnueabihf-" CACHE STRING "Prefix of the cross compilers")
# try_compile projects read this file again; they need the same compilers.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KEYSTOW_CROSS_PREFIX)
set(CMAKE_C_COMPILER "${KEYSTOW_CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${KEYSTOW_CROSS_PREFIX}g++")

# 64-bit file offsets and inode numbers on this 32-bit target: without them stat() fails
# on files of 2 GiB and more, and readdir() fails with EOVERFLOW wherever the kernel hands
# out 64-bit directory cookies (ext4 under a 64-bit kernel, e.g. through qemu-user). No
# library the programs call passes off_t, so this changes no interface with them.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")

if(CMAKE_SYSROOT)
  set(CMAKE_FIND_ROOT_PATH "${CMAKE_SYSROOT}")
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  # pkg-config reports paths inside the sysroot and reads only the sysroot's .pc files
  # (PKG_CONFIG_PATH, e.g. for a freshly built teec.pc, is still searched first).
  if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
    set(ENV{PKG_CONFIG_LIBDIR}
        "${CMAKE_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
  endif()
  if(NOT DEFINED ENV{PKG_CONFIG_SYSROOT_DIR})
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
  endif()
else()
  # Multiarch: find_package and find_library look in the armhf directories of /usr.
  set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
  # The host's own .pc files (x86_64) must not be seen.
  if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
    set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
  endif()
endif()

# Target programs (tests, gtest discovery) run under user-mode QEMU.
#  - Multiarch: the armhf C library installed with the -dev packages (libc6:armhf) provides
#    /lib/ld-linux-armhf.so.3, so QEMU needs no -L. Pointing -L at /usr/arm-linux-gnueabihf
#    would pair the cross toolchain's dynamic loader with the multiarch libc.so.6 (found in
#    /usr/lib/arm-linux-gnueabihf next to libfmt and friends); when the two glibc builds
#    differ, pthread_create crashes.
#  - Sysroot: everything, the loader included, comes from the sysroot.
# The programs the tests start themselves run through binfmt_misc (qemu-user-binfmt).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  if(CMAKE_SYSROOT)
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L "${CMAKE_SYSROOT}")
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
  endif()
endif()

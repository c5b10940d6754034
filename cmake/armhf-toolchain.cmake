# Cross-compiling for 32-bit ARM boards (Debian's armhf: ARMv7, VFPv3-D16, Thumb-2) with Debian's
# cross toolchain and multiarch libraries (packages g++-arm-linux-gnueabihf and lib*-dev:armhf;
# scripts/package installs them).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Multiarch puts the armhf libraries beside the host's, under /usr: search /usr for libraries,
# headers and packages, never for programs (those must be the host's own).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Programs run under qemu-user; the armhf loader and libraries are where multiarch put them.
find_program(OMBRIX_QEMU_ARM qemu-arm)
if(OMBRIX_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OMBRIX_QEMU_ARM})
endif()

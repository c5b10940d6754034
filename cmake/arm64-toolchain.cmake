# Cross-compiling for the device (arm64) with Debian's cross toolchain and multiarch libraries
# (packages g++-aarch64-linux-gnu and lib*-dev:arm64; scripts/arm64 installs them).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch puts the arm64 libraries beside the host's, under /usr: search /usr for libraries,
# headers and packages, never for programs (those must be the host's own).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test binaries run under qemu-user; the arm64 loader and libraries are where multiarch put them.
find_program(OMBRIX_QEMU_AARCH64 qemu-aarch64)
if(OMBRIX_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OMBRIX_QEMU_AARCH64})
endif()

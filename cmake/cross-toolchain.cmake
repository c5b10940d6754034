# Cross-compiling for a board with Debian's cross toolchain and multiarch libraries; included by
# cmake/<arch>-toolchain.cmake, which sets
#   OMBRIX_CROSS_PROCESSOR  CMAKE_SYSTEM_PROCESSOR of the board
#   OMBRIX_CROSS_TRIPLET    the GNU triplet of Debian's cross compilers and multiarch directories
#   OMBRIX_CROSS_QEMU       the qemu-user program that runs the board's programs here
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${OMBRIX_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${OMBRIX_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${OMBRIX_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${OMBRIX_CROSS_TRIPLET}-g++)

# Multiarch puts the board's libraries beside the host's, under /usr: search /usr for libraries,
# headers and packages, never for programs (those must be the host's own).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${OMBRIX_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Programs and test binaries run under qemu-user; the board's loader and libraries are where
# multiarch put them.
find_program(OMBRIX_CROSS_EMULATOR ${OMBRIX_CROSS_QEMU})
if(OMBRIX_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OMBRIX_CROSS_EMULATOR})
endif()

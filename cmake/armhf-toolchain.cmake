# 32-bit ARM boards (Debian's armhf: ARMv7, VFPv3-D16, Thumb-2): packages g++-arm-linux-gnueabihf
# and lib*-dev:armhf, which scripts/package installs.
set(OMBRIX_CROSS_PROCESSOR armv7l)
set(OMBRIX_CROSS_TRIPLET arm-linux-gnueabihf)
set(OMBRIX_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake)

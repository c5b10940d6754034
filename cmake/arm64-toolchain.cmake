# The device (arm64): packages g++-aarch64-linux-gnu and lib*-dev:arm64, which scripts/arm64 and
# scripts/package install.
set(OMBRIX_CROSS_PROCESSOR aarch64)
set(OMBRIX_CROSS_TRIPLET aarch64-linux-gnu)
set(OMBRIX_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake)

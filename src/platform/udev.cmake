pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)
add_library(ombrix_udev ${CMAKE_CURRENT_LIST_DIR}/udev.cpp)
target_link_libraries(ombrix_udev PUBLIC ombrix_platform PRIVATE PkgConfig::LIBUDEV)

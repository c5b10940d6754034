pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
add_library(ombrix_notify ${CMAKE_CURRENT_LIST_DIR}/notify.cpp)
target_link_libraries(ombrix_notify PUBLIC ombrix_platform PRIVATE PkgConfig::LIBSYSTEMD)

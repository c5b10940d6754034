# HID devices through hidapi's libusb back end.
pkg_check_modules(HIDAPI_LIBUSB REQUIRED IMPORTED_TARGET hidapi-libusb)
add_library(ombrix_hid ${CMAKE_CURRENT_LIST_DIR}/hid.cpp)
target_link_libraries(ombrix_hid PUBLIC ombrix_platform PRIVATE PkgConfig::HIDAPI_LIBUSB)

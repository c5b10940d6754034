# An emulated USB HID cash drawer (umockdev) for hidapi's libusb back end.
pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
add_library(ombrix_test_usb_drawer ${CMAKE_CURRENT_LIST_DIR}/usb_drawer.cpp)
target_include_directories(ombrix_test_usb_drawer PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(ombrix_test_usb_drawer PUBLIC PkgConfig::UMOCKDEV)

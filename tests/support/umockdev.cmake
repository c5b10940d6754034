# An emulated USB HID cash drawer (umockdev) for hidapi's libusb back end.
# Not in a cross build: umockdev's preload library cannot reach into a program run by qemu-user.
if(CMAKE_CROSSCOMPILING)
  return()
endif()
pkg_check_modules(UMOCKDEV IMPORTED_TARGET umockdev-1.0)
if(UMOCKDEV_FOUND)
  set(_umockdev PkgConfig::UMOCKDEV)
else()
  # libumockdev-dev is not multi-arch: with the cross-build's copy installed instead, the header
  # and this machine's runtime library are still there, without the .pc file and .so link.
  pkg_check_modules(UMOCKDEV_GLIB IMPORTED_TARGET gobject-2.0 glib-2.0)
  find_path(UMOCKDEV_INCLUDE_DIR umockdev.h PATH_SUFFIXES umockdev-1.0)
  find_library(UMOCKDEV_LIBRARY NAMES umockdev libumockdev.so.0)
  if(UMOCKDEV_GLIB_FOUND AND UMOCKDEV_INCLUDE_DIR AND UMOCKDEV_LIBRARY)
    add_library(ombrix_umockdev INTERFACE)
    target_include_directories(ombrix_umockdev SYSTEM INTERFACE ${UMOCKDEV_INCLUDE_DIR})
    target_link_libraries(ombrix_umockdev INTERFACE ${UMOCKDEV_LIBRARY} PkgConfig::UMOCKDEV_GLIB)
    set(_umockdev ombrix_umockdev)
  endif()
endif()

if(_umockdev)
  add_library(ombrix_test_usb_drawer ${CMAKE_CURRENT_LIST_DIR}/usb_drawer.cpp)
  target_include_directories(ombrix_test_usb_drawer PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(ombrix_test_usb_drawer PUBLIC ${_umockdev})
else()
  message(WARNING "umockdev development files not found (scripts/deps installs libumockdev-dev): "
                  "the tests against an emulated USB drawer are not built")
endif()

# The device's package: `cpack -G DEB` in a build directory (after building it) makes
# ombrix_<version>_<arch>.deb with the binaries, the systemd unit, the udev rules and the .env
# template, the udev helper ombrix-hid-kind, the printers' queue helper ombrix-printer-queue and its
# unit, the users (sysusers.d) and the ping sysctl.
# Everything is installed below /usr; the unit runs /usr/bin/ombrix.
set(OMBRIX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(FILES ${OMBRIX_PACKAGING_DIR}/ombrix.service DESTINATION lib/systemd/system)
install(FILES ${OMBRIX_PACKAGING_DIR}/ombrix-printer-queue@.service DESTINATION lib/systemd/system)
install(FILES ${OMBRIX_PACKAGING_DIR}/70-ombrix.rules DESTINATION lib/udev/rules.d)
install(FILES ${OMBRIX_PACKAGING_DIR}/ombrix.sysusers DESTINATION lib/sysusers.d RENAME ombrix.conf)
install(FILES ${OMBRIX_PACKAGING_DIR}/ombrix-printer-queue.sysusers DESTINATION lib/sysusers.d
        RENAME ombrix-printer-queue.conf)
install(FILES ${OMBRIX_PACKAGING_DIR}/ombrix.sysctl DESTINATION lib/sysctl.d RENAME 50-ombrix.conf)
install(FILES ${OMBRIX_PACKAGING_DIR}/ombrix.env DESTINATION share/ombrix)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/ombrix)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ombrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Ombrix developers <dev@ombrix.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "peripheral hub beside the till: USB cash drawers and receipt printers on RabbitMQ")
set(CPACK_PACKAGE_DESCRIPTION
    "Ombrix provisions itself with the shop's back office, discovers USB cash drawers and receipt\
 printers from udev events and answers requests for each on its own RabbitMQ queue.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# Library dependencies come from the binaries; the programs the service runs are named here, and
# cups for cupsd with its `usb` back end, which the printers' queues use.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "cups, cups-bsd, iputils-ping, adduser | systemd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${OMBRIX_PACKAGING_DIR}/postinst ${OMBRIX_PACKAGING_DIR}/prerm ${OMBRIX_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
include(CPack)

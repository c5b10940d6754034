# `ombrix-uevent-send KEY=VALUE...`: sends one udev-processed device event (netlink group 2), as the
# tests do; scripts/demo plugs its printer in with it.
add_executable(ombrix-uevent-send ${CMAKE_CURRENT_LIST_DIR}/uevent_send_main.cpp ${CMAKE_CURRENT_LIST_DIR}/uevent.cpp)
target_include_directories(ombrix-uevent-send PRIVATE ${PROJECT_SOURCE_DIR}/tests)
set_target_properties(ombrix-uevent-send PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

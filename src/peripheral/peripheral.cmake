add_library(ombrix_peripheral
  ${CMAKE_CURRENT_LIST_DIR}/peripheral.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drawer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/printer.cpp)
target_link_libraries(ombrix_peripheral PUBLIC ombrix_platform ombrix_hid ombrix_config)

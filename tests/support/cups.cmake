# A throw-away cupsd with capturing raw queues.
add_library(ombrix_test_cups ${CMAKE_CURRENT_LIST_DIR}/cups_server.cpp)
target_link_libraries(ombrix_test_cups PUBLIC ombrix_test_support ombrix_platform)

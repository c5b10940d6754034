# Peripheral registration against the stand-in back office. Peripheral::GetQueue comes from
# ombrix_peripheral; where that target is not built, a copy of its one-line format stands in.
add_executable(peripheral_registration_test
  ${CMAKE_CURRENT_LIST_DIR}/registration_test.cpp
  $<$<NOT:$<TARGET_EXISTS:ombrix_peripheral>>:${CMAKE_CURRENT_LIST_DIR}/get_queue_standin.cpp>)
target_link_libraries(peripheral_registration_test
  PRIVATE ombrix_peripheral_registration ombrix_test_backoffice GTest::gtest_main)
gtest_discover_tests(peripheral_registration_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 60 LABELS tsan)

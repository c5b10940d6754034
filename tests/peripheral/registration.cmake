# Peripheral registration against the stand-in back office.
add_executable(peripheral_registration_test ${CMAKE_CURRENT_LIST_DIR}/registration_test.cpp)
target_link_libraries(peripheral_registration_test
  PRIVATE ombrix_peripheral_registration ombrix_test_backoffice GTest::gtest_main)
gtest_discover_tests(peripheral_registration_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 60 LABELS tsan)

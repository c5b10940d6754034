# A throw-away RabbitMQ for tests (broker.sh), and the `broker` CTest fixture that starts one per
# build tree for the tests that name it: set_tests_properties(... FIXTURES_REQUIRED broker
# ENVIRONMENT OMBRIX_TEST_BROKER_DIR=${OMBRIX_TEST_BROKER_DIR}).
pkg_check_modules(RABBITMQ_TEST REQUIRED IMPORTED_TARGET librabbitmq)
add_library(ombrix_test_broker_support broker.cpp)
target_link_libraries(ombrix_test_broker_support PUBLIC ombrix_test_support PRIVATE PkgConfig::RABBITMQ_TEST)

add_executable(ombrix_test_broker broker_main.cpp)
target_link_libraries(ombrix_test_broker PRIVATE ombrix_test_broker_support)

set(OMBRIX_TEST_BROKER_DIR ${PROJECT_BINARY_DIR}/test-broker CACHE INTERNAL "")
add_test(NAME broker.start COMMAND ombrix_test_broker start ${OMBRIX_TEST_BROKER_DIR})
add_test(NAME broker.stop COMMAND ombrix_test_broker stop ${OMBRIX_TEST_BROKER_DIR})
set_tests_properties(broker.start PROPERTIES FIXTURES_SETUP broker TIMEOUT 120 LABELS "tsan")
set_tests_properties(broker.stop PROPERTIES FIXTURES_CLEANUP broker TIMEOUT 60 LABELS "tsan")

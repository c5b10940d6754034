# A 3-node RabbitMQ cluster behind HAProxy (cluster.sh) and the requester that loads it, for the
# cluster fault test (tests/bus/cluster_test.sh) and bench/cluster.sh.
add_executable(cluster_requester cluster_requester.cpp)
target_link_libraries(cluster_requester PRIVATE PkgConfig::RABBITMQ_TEST)
target_include_directories(cluster_requester PRIVATE ${PROJECT_SOURCE_DIR}/tests)

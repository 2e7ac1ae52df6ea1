# Connections kept between compiles: reuse, overlap, TLS session resumption, a kept connection gone stale.

add_executable(connection_test connection_test.cpp)
target_link_libraries(connection_test PRIVATE compiler test_support GTest::gtest_main GTest::gmock
                      vesk_warnings)
gtest_discover_tests(connection_test TEST_PREFIX "connection." DISCOVERY_TIMEOUT 60)

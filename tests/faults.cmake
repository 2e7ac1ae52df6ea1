# Faults: a misbehaving service, a stalled compile under the real window, a process killed mid-write.

add_executable(fault_test fault_test.cpp)
target_link_libraries(fault_test PRIVATE compiler test_support GTest::gtest_main GTest::gmock Qt6::Core
                      nlohmann_json::nlohmann_json vesk_warnings vesk_qt_defines)
gtest_discover_tests(fault_test TEST_PREFIX "fault." DISCOVERY_TIMEOUT 60)

add_executable(window_fault_test window_fault_test.cpp ${VESK_APP_SOURCES})
set_target_properties(window_fault_test PROPERTIES AUTOMOC OFF)
target_include_directories(window_fault_test PRIVATE "${PROJECT_SOURCE_DIR}/app")
target_link_libraries(window_fault_test PRIVATE compiler workspace test_support Qt6::Widgets Qt6::Test GTest::gtest
                      vesk_warnings vesk_qt_defines)
target_compile_definitions(window_fault_test PRIVATE VESK_ASSETS_DIR="${PROJECT_SOURCE_DIR}/assets")
gtest_discover_tests(window_fault_test TEST_PREFIX "window_fault." DISCOVERY_TIMEOUT 60
                     PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)

# The probe writes without end until the test kills it; the test then checks what is left.
add_executable(kill_probe kill_probe.cpp)
target_link_libraries(kill_probe PRIVATE compiler workspace Qt6::Core vesk_warnings vesk_qt_defines)

add_executable(kill_test kill_test.cpp)
target_link_libraries(kill_test PRIVATE compiler workspace test_support GTest::gtest_main Qt6::Core
                      vesk_warnings vesk_qt_defines)
target_compile_definitions(kill_test PRIVATE VESK_KILL_PROBE="$<TARGET_FILE:kill_probe>")
add_dependencies(kill_test kill_probe)
gtest_discover_tests(kill_test TEST_PREFIX "kill." DISCOVERY_TIMEOUT 60)

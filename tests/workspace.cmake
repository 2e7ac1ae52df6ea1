# The saved source file and the launchers: alone, and through the real window's buttons.

add_executable(workspace_test workspace_test.cpp)
target_link_libraries(workspace_test PRIVATE workspace test_support GTest::gtest_main Qt6::Core
                      vesk_warnings vesk_qt_defines)
gtest_discover_tests(workspace_test TEST_PREFIX "workspace." DISCOVERY_TIMEOUT 60)

add_executable(window_workspace_test window_workspace_test.cpp ${VESK_APP_SOURCES})
set_target_properties(window_workspace_test PROPERTIES AUTOMOC OFF)
target_include_directories(window_workspace_test PRIVATE "${PROJECT_SOURCE_DIR}/app")
target_link_libraries(window_workspace_test PRIVATE compiler workspace Qt6::Widgets Qt6::Test GTest::gtest
                      test_support vesk_warnings vesk_qt_defines)
# The icons start-up insists on are copied from here into each test's working directory.
target_compile_definitions(window_workspace_test PRIVATE VESK_ASSETS_DIR="${PROJECT_SOURCE_DIR}/assets")
gtest_discover_tests(window_workspace_test TEST_PREFIX "window_workspace." DISCOVERY_TIMEOUT 60
                     PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)

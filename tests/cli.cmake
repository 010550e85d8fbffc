# download-cli end to end: the real program against the device simulator over
# pseudo-terminals, plus the arithmetic of its progress lines.
if(TARGET download-cli AND TARGET devsim)
    add_executable(cli_tests
        test_cli.cpp
        pty.cpp
        ${CMAKE_SOURCE_DIR}/src/cli/display.cpp
    )
    target_include_directories(cli_tests PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(cli_tests PRIVATE GTest::gtest_main Qt6::Core util)
    target_compile_definitions(cli_tests PRIVATE
        CLI_PATH="$<TARGET_FILE:download-cli>"
        DEVSIM_PATH="$<TARGET_FILE:devsim>"
    )
    add_dependencies(cli_tests download-cli devsim)
    gtest_discover_tests(cli_tests DISCOVERY_TIMEOUT 60)
endif()

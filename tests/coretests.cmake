# The core's test files, for core_tests: tests/CMakeLists.txt builds them natively and
# tests/windows/ for Windows.
set(CORE_TEST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_link.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_rules.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_stalllength.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_states.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_transfer.cpp
)

# Run by CMake in script mode after a test executable is linked (see nl_add_tests): lists its
# GoogleTest tests and writes CTEST_FILE with one CTest test per suite, which runs the suite's
# tests in one process with --gtest_filter=<suite>.*. Starting a test process (loading Qt and the
# other shared libraries) costs about a third of a second of CPU, more than most tests take: a
# process per suite rather than per test saves most of that.
#
#   cmake -D TEST_EXECUTABLE=... -D CTEST_FILE=... -D LABEL=... -D PREFIX=... [-D TIMEOUT=...] -P TestSuites.cmake
# PREFIX is put before every test name, so that two executables' suites of one name stay apart.
# TIMEOUT, when not empty, is each test's limit in seconds (instead of the one of tests/timeouts.txt).
# The file also lists the tests' names in NL_SUITE_TESTS, for the limits that the including file
# sets (see nl_add_tests).

execute_process(
    COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE status
    TIMEOUT 60)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "Could not list the tests of ${TEST_EXECUTABLE} (status ${status}):\n${errors}")
endif()

# Suites are the lines that do not start with a space: "Suite." or "Prefix/Suite/0.  # TypeParam".
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
        list(APPEND suites "${CMAKE_MATCH_1}")
    endif()
endforeach()
list(REMOVE_DUPLICATES suites)

set(content "")
foreach(suite IN LISTS suites)
    set(name "${PREFIX}${suite}")
    string(APPEND content "list(APPEND NL_SUITE_TESTS [=[${name}]=])\n")
    string(APPEND content
        "add_test([=[${name}]=] [=[${TEST_EXECUTABLE}]=] [=[--gtest_filter=${suite}.*]=])\n"
        "set_tests_properties([=[${name}]=] PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen "
        "LABELS [=[${LABEL}]=])\n")
    if(TIMEOUT)
        string(APPEND content "set_tests_properties([=[${name}]=] PROPERTIES TIMEOUT ${TIMEOUT})\n")
    endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")

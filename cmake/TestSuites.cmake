# Run by CMake in script mode after a test executable is linked (see nl_add_tests): lists its
# GoogleTest tests and writes CTEST_FILE with one CTest test per suite, which runs the suite's
# tests in one process with --gtest_filter=<suite>.*. Starting a test process (loading Qt and the
# other shared libraries) costs about a third of a second of CPU, more than most tests take: a
# process per suite rather than per test saves most of that.
#
#   cmake -D TEST_EXECUTABLE=... -D CTEST_FILE=... -D LABEL=... -D PREFIX=... [-D TIMEOUT=...]
#         [-D TIMEOUT_TABLE=...] -P TestSuites.cmake
# PREFIX is put before every test name, so that two executables' suites of one name stay apart.
# TIMEOUT, when not empty, is each test's limit in seconds; otherwise TIMEOUT_TABLE (tests/timeouts.txt:
# "<prefixed suite> <seconds>" lines and a "default") gives it, else the one ctest is given.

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

set(limits "")
set(default_limit "")
if(NOT TIMEOUT AND TIMEOUT_TABLE AND EXISTS "${TIMEOUT_TABLE}")
    file(STRINGS "${TIMEOUT_TABLE}" table REGEX "^[^#]")
    foreach(line IN LISTS table)
        if(line MATCHES "^default +([0-9]+)$")
            set(default_limit ${CMAKE_MATCH_1})
        elseif(line MATCHES "^([^ ]+) +([0-9]+)$")
            set("limit_${CMAKE_MATCH_1}" ${CMAKE_MATCH_2})
        endif()
    endforeach()
endif()

set(content "")
foreach(suite IN LISTS suites)
    set(name "${PREFIX}${suite}")
    set(limit "${TIMEOUT}")
    if(NOT limit)
        if(DEFINED "limit_${name}")
            set(limit "${limit_${name}}")
        else()
            set(limit "${default_limit}")
        endif()
    endif()
    string(APPEND content
        "add_test([=[${name}]=] [=[${TEST_EXECUTABLE}]=] [=[--gtest_filter=${suite}.*]=])\n"
        "set_tests_properties([=[${name}]=] PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen "
        "LABELS [=[${LABEL}]=])\n")
    if(limit)
        string(APPEND content "set_tests_properties([=[${name}]=] PROPERTIES TIMEOUT ${limit})\n")
    endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")

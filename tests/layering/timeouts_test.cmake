# The limits that ctest gives the tests, read from a small table of their own: a suite's line holds
# for the suite's one test process and, when each GoogleTest test is a CTest test of its own, for
# every test of the suite; the others get the default.
#
#   cmake -D SOURCE_DIR=<checkout> -D WORK_DIR=<scratch folder> -P timeouts_test.cmake

set(NL_TEST_TIMEOUTS "${WORK_DIR}/timeouts.txt")
file(WRITE "${NL_TEST_TIMEOUTS}"
     "# limits\ndefault 60\nbrowser:SlowTest 400\nbrowser:Slow 90\nexport:SlowTest 120\n"
     "browser:Inst/Param 200\n")
include("${SOURCE_DIR}/cmake/TestTimeouts.cmake")

# The script ctest would run, with set_tests_properties recording what it is given.
function(set_tests_properties test property name value)
    set_property(GLOBAL PROPERTY "limit:${test}" "${value}")
endfunction()

set(failures "")
function(expect test limit)
    get_property(got GLOBAL PROPERTY "limit:${test}")
    if(NOT got STREQUAL limit)
        set(failures "${failures}\n  ${test}: limit ${got}, expected ${limit}" PARENT_SCOPE)
    endif()
endfunction()

# One test per suite, named as the table names them.
set(NL_SUITE_TESTS "browser:SlowTest" "browser:Slow" "browser:Fast" "browser:Inst/Param")
nl_test_timeout_table(text "browser:" NL_SUITE_TESTS)
cmake_language(EVAL CODE "${text}")
expect("browser:SlowTest" 400)
expect("browser:Slow" 90)
expect("browser:Fast" 60)
expect("browser:Inst/Param" 200)

# One test per GoogleTest test, named by GoogleTest: each takes its suite's limit, not a neighbour's
# whose name starts alike, nor another folder's.
set(tests_browser_TESTS "SlowTest.Everything" "SlowTest.More" "Slow.One" "SlowTestToo.Case"
    "Fast.Case" "Inst/Param.Case/0" "Inst/Param.Case/1")
nl_test_timeout_table(text "browser:" tests_browser_TESTS CASES)
cmake_language(EVAL CODE "${text}")
expect("SlowTest.Everything" 400)
expect("SlowTest.More" 400)
expect("Slow.One" 90)
expect("SlowTestToo.Case" 60)
expect("Fast.Case" 60)
expect("Inst/Param.Case/0" 200)
expect("Inst/Param.Case/1" 200)

if(failures)
    message(FATAL_ERROR "Wrong limits:${failures}")
endif()

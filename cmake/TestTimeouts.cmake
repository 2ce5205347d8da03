# The table of the tests' limits (ctest's TIMEOUT): "<test or suite> <seconds>" lines, "default" for
# the rest. A limit is a few times what the test takes on two processors, so that a hang fails
# fast and names itself. A suite's line ("<folder>:<Suite>") holds for the suite's test process
# when each suite is one CTest test, and for each of its tests when each test is one.
#
# Kept apart from Nightloom.cmake so that tests/layering/timeouts_test.cmake can load it in script
# mode. NL_TEST_TIMEOUTS may be set before including it (the test points it at a table of its own).
if(NOT NL_TEST_TIMEOUTS)
    set(NL_TEST_TIMEOUTS "${CMAKE_CURRENT_LIST_DIR}/../tests/timeouts.txt")
endif()
if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${NL_TEST_TIMEOUTS}")
endif()

# nl_test_timeout(<variable> <test name>)
#   The limit of the table for the test, else its default.
function(nl_test_timeout variable name)
    file(STRINGS "${NL_TEST_TIMEOUTS}" lines REGEX "^[^#]")
    set(found "")
    set(fallback "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^([^ ]+) +([0-9]+)$")
            if(CMAKE_MATCH_1 STREQUAL name)
                set(found ${CMAKE_MATCH_2})
            elseif(CMAKE_MATCH_1 STREQUAL "default")
                set(fallback ${CMAKE_MATCH_2})
            endif()
        endif()
    endforeach()
    if(NOT found)
        set(found ${fallback})
    endif()
    set(${variable} ${found} PARENT_SCOPE)
endfunction()

# nl_test_timeout_table(<variable> <prefix> <list variable> [CASES])
#   CTest script text that gives each test named in <list variable> (a variable of the script that
#   lists the tests) its limit: the table's for the lines that start with the prefix, the default for
#   the others. Without CASES the tests are named "<prefix><Suite>", as the table names them; with
#   CASES they are GoogleTest's own names ("Suite.Test", "Prefix/Suite.Test/0") and take the line of
#   "<prefix><Suite>".
function(nl_test_timeout_table variable prefix list_variable)
    cmake_parse_arguments(ARG "CASES" "" "" ${ARGN})
    file(STRINGS "${NL_TEST_TIMEOUTS}" lines REGEX "^[^#]")
    nl_test_timeout(fallback "")
    set(text "foreach(test IN LISTS ${list_variable})\n")
    if(ARG_CASES)
        string(APPEND text "  string(REGEX MATCH \"^[^.]+\" name \"\${test}\")\n"
                           "  set(name \"${prefix}\${name}\")\n")
    else()
        string(APPEND text "  set(name \"\${test}\")\n")
    endif()
    string(APPEND text "  set(limit ${fallback})\n")
    string(LENGTH "${prefix}" length)
    foreach(line IN LISTS lines)
        if(line MATCHES "^([^ ]+) +([0-9]+)$")
            string(SUBSTRING "${CMAKE_MATCH_1}" 0 ${length} start)
            if(start STREQUAL prefix)
                string(APPEND text "  if(name STREQUAL [=[${CMAKE_MATCH_1}]=])\n"
                                   "    set(limit ${CMAKE_MATCH_2})\n  endif()\n")
            endif()
        endif()
    endforeach()
    string(APPEND text "  set_tests_properties(\"\${test}\" PROPERTIES TIMEOUT \${limit})\nendforeach()\n")
    set(${variable} "${text}" PARENT_SCOPE)
endfunction()

# nl_set_test_timeouts(<test>...)
#   Gives each test added with add_test its limit from the table (an hour in a sanitized build).
function(nl_set_test_timeouts)
    foreach(test IN LISTS ARGN)
        if(NL_SANITIZE OR NL_SANITIZE_THREAD)
            set(timeout 3600)
        else()
            nl_test_timeout(timeout "${test}")
        endif()
        set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout})
    endforeach()
endfunction()

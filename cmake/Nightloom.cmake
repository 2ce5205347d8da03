# Helpers shared by every folder.
#
# nl_add_library(<name> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
#   One static library per folder under src/, made of every .cpp in that folder and its subfolders,
#   except subfolders with a CMakeLists.txt of their own (libraries of their own, such as
#   platform/device and platform/graph). The target is called nl_<name>; headers are included as
#   "<folder>/Header.h" from src/. scripts/check-includes.py checks every include against the
#   link lists given here.
function(nl_add_library name)
    cmake_parse_arguments(ARG "" "" "PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
        "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
    file(GLOB_RECURSE own_lists CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
    foreach(list ${own_lists})
        get_filename_component(subfolder "${list}" DIRECTORY)
        list(FILTER sources EXCLUDE REGEX "^${subfolder}/")
        list(FILTER headers EXCLUDE REGEX "^${subfolder}/")
    endforeach()
    if(NOT sources)
        # A folder without sources yet (headers only, or nothing at all).
        add_library(nl_${name} INTERFACE)
        target_include_directories(nl_${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
        target_link_libraries(nl_${name} INTERFACE ${ARG_PUBLIC_LIBS})
        add_library(nl::${name} ALIAS nl_${name})
        return()
    endif()
    add_library(nl_${name} STATIC ${sources} ${headers})
    target_include_directories(nl_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(nl_${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    add_library(nl::${name} ALIAS nl_${name})
endfunction()

# nl_add_program(<name> [LIBS ...])
#   The executable <name> of the folder (every .cpp in it), linked with LIBS. Its folder belongs to
#   the program, not to a library above it: scripts/check-includes.py checks its includes against
#   LIBS as it checks a library's.
function(nl_add_program name)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()

# Code and data from elsewhere that tests and benchmarks compare against: the folder "shared"
# (with "peers" and "testdata") beside the checkout or beside any folder above it, so that a
# worktree deeper down and a build folder anywhere find the same one. NL_SHARED_DIR overrides it.
function(nl_find_shared_dir)
    if(NL_SHARED_DIR)
        return()
    endif()
    set(dir "${PROJECT_SOURCE_DIR}")
    while(TRUE)
        get_filename_component(parent "${dir}" DIRECTORY)
        if(EXISTS "${parent}/shared/peers" OR EXISTS "${parent}/shared/testdata")
            set(NL_SHARED_DIR "${parent}/shared" CACHE PATH "Folder of the shared peers and test data")
            return()
        endif()
        if(parent STREQUAL dir)
            break()
        endif()
        set(dir "${parent}")
    endwhile()
    set(NL_SHARED_DIR "${PROJECT_SOURCE_DIR}/../shared" CACHE PATH "Folder of the shared peers and test data")
endfunction()
nl_find_shared_dir()

# nl_test_paths(<target> <name> <path> ...)
#   Folders and programs a test program uses (tests/support/TestPaths.h: NL_TEST_PATH(name, "...")).
#   They are written into a small source of their own, <target>_paths.cpp in the build folder,
#   instead of into the compile definitions of every source: the other objects then do not depend
#   on where the checkout and the build folder are, and a checkout elsewhere (a new CI machine)
#   gets them from the compiler cache. Paths may hold generator expressions ($<TARGET_FILE:...>).
function(nl_test_paths target)
    set(entries "")
    while(ARGN)
        list(POP_FRONT ARGN name path)
        list(APPEND entries "    R\"nl(${name})nl\", R\"nl(${path})nl\",")
    endwhile()
    set_property(TARGET ${target} APPEND PROPERTY NL_TEST_PATH_ENTRIES ${entries})
endfunction()

function(_nl_test_paths_source target)
    set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cpp")
    file(GENERATE OUTPUT "${source}" CONTENT
"// Made by the build (nl_test_paths in cmake/Nightloom.cmake): name and path, ended by a null name.
extern \"C\" const char* const nl_test_paths[] = {
$<JOIN:$<TARGET_GENEX_EVAL:${target},$<TARGET_PROPERTY:${target},NL_TEST_PATH_ENTRIES>>,\n>
    nullptr};
")
    target_sources(${target} PRIVATE "${source}")
    set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES
        GENERATED ON SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON SKIP_AUTOGEN ON)
endfunction()

include("${CMAKE_CURRENT_LIST_DIR}/TestTimeouts.cmake")

# nl_add_tests(<folder> LIBS ...)
#   One GoogleTest executable per folder under tests/, made of every .cpp in it. GUI gives it a
#   main with a QApplication (widgets) instead of the QCoreApplication of the other tests.
function(nl_add_tests folder)
    cmake_parse_arguments(ARG "GUI" "" "LIBS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    if(NOT sources)
        return()
    endif()
    set(target tests_${folder})
    if(ARG_GUI)
        # Defined here, so the archive's console main is never pulled in.
        list(APPEND sources "${PROJECT_SOURCE_DIR}/tests/support/gui/GuiTestMain.cpp")
        list(APPEND ARG_LIBS Qt6::Widgets Qt6::Test)
    endif()
    if(NL_SANITIZE OR NL_SANITIZE_THREAD)
        # The sanitizers' options and suppressions for every run of the program.
        list(APPEND sources "${PROJECT_SOURCE_DIR}/tests/support/sanitizers/SanitizerDefaults.cpp")
    endif()
    add_executable(${target} ${sources})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} nl_testsupport GTest::gtest GTest::gmock)
    _nl_test_paths_source(${target})
    nl_test_paths(${target}
        NL_TEST_SOURCE_DIR "${PROJECT_SOURCE_DIR}/tests"
        NL_TEST_DATA_DIR "${PROJECT_SOURCE_DIR}/tests/data"
        NL_SHARED_TESTDATA_DIR "${NL_SHARED_DIR}/testdata")
    # Each test's limit comes from tests/timeouts.txt (cmake/TestSuites.cmake reads it). A sanitized
    # suite runs up to ten times slower: every test of it gets an hour instead.
    set(timeout "")
    if(NL_SANITIZE OR NL_SANITIZE_THREAD)
        set(timeout 3600)
    endif()
    if(NL_TESTS_PER_SUITE)
        # One CTest test per GoogleTest suite (cmake/TestSuites.cmake), listed after each link.
        set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND "${CMAKE_COMMAND}" -E env QT_QPA_PLATFORM=offscreen
                    "${CMAKE_COMMAND}" -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
                    -D "CTEST_FILE=${ctest_file}" -D "LABEL=${folder}" -D "PREFIX=${folder}:"
                    -D "TIMEOUT=${timeout}"
                    -P "${PROJECT_SOURCE_DIR}/cmake/TestSuites.cmake"
            BYPRODUCTS "${ctest_file}"
            VERBATIM)
        # The limits of the table are set here, when ctest reads the tests, so that a change of
        # the table needs no new link.
        set(limits "")
        if(NOT timeout)
            nl_test_timeout_table(limits "${folder}:" NL_SUITE_TESTS)
        endif()
        set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
        file(WRITE "${include_file}"
             "if(EXISTS [=[${ctest_file}]=])\n  set(NL_SUITE_TESTS \"\")\n  include([=[${ctest_file}]=])\n"
             "${limits}"
             "else()\n  add_test([=[${target}_NOT_BUILT]=] [=[${target}_NOT_BUILT]=])\nendif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
    else()
        # One CTest test per GoogleTest test: each takes the limit of its suite in the table, given
        # when ctest reads the tests (after the list that gtest_discover_tests writes at each link).
        set(timeout_property "")
        if(timeout)
            set(timeout_property TIMEOUT ${timeout})
        endif()
        gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_LIST ${target}_TESTS
            PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS ${folder} ${timeout_property})
        if(NOT timeout)
            nl_test_timeout_table(limits "${folder}:" ${target}_TESTS CASES)
            set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_limits_include.cmake")
            file(WRITE "${include_file}" "${limits}")
            set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
        endif()
    endif()
endfunction()

# nl_add_screenshot_test(<folder> <filter>)
#   Runs the tests of tests_<folder> matching a GoogleTest filter once more on a virtual X display
#   (xvfb-run); they skip themselves on the offscreen platform of the ordinary run.
function(nl_add_screenshot_test folder filter)
    add_test(NAME ${folder}_screenshots
             COMMAND "${PROJECT_SOURCE_DIR}/tests/support/gui/run-under-xvfb.sh"
                     "$<TARGET_FILE:tests_${folder}>" "--gtest_filter=${filter}")
    set_tests_properties(${folder}_screenshots PROPERTIES SKIP_RETURN_CODE 77 LABELS ${folder}
                         ENVIRONMENT "NL_SCREENSHOT_DIR=${CMAKE_CURRENT_BINARY_DIR}/screenshots")
    nl_set_test_timeouts(${folder}_screenshots)
endfunction()

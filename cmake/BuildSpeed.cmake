# How fast a cold build goes: precompiled headers, unity builds, the amount of debug information
# and the linker. Included from the top-level list before any target; nl_speed_up_targets() is
# called at its end and applies the settings to every target made by then, whatever command made
# it (nl_add_library, nl_add_tests, a plain add_library in tools/ or a library added later).
#
# Precompiled headers (NL_PRECOMPILED_HEADERS): each target that links QtCore gets the headers of
# cmake/pch/ for the Qt modules it links (Core.h, Gui.h or Widgets.h), plus GoogleTest's (Tests.h)
# when it links GoogleTest. They hold only the standard library, Qt and GoogleTest, never a header
# of ours, so an edit of ours never invalidates one. With GCC the targets of one kind share one
# precompiled header (REUSE_FROM a small holder target): GCC accepts it for any target whose
# extra macros the header never looks at. Clang rejects such a mismatch, so with Clang (the fuzz
# build) each target would precompile its own; that is off unless NL_CLANG_PRECOMPILED_HEADERS is
# on, because CMake hands Clang the header's path behind -Xclang, which the compiler cache does
# not rewrite relative to base_dir: every object of a checkout at another path would miss the
# cache. A source with compile options of its own (the -O3 kernels) is compiled without it, as its
# flags differ from the header's.
#
# Unity builds (NL_UNITY_BUILD): the sources of a target are compiled NL_UNITY_BATCH_SIZE at a
# time as one translation unit, which parses the shared headers and compiles the shared inline
# code once per batch instead of once per file. Names at namespace scope therefore meet those of
# the other files of the batch: give helpers in an anonymous namespace names of their own file,
# or, where that cannot be, keep the file out of the batches with
#   set_source_files_properties(File.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# CMake leaves a source with compile options or definitions of its own out by itself.
#
# A batch is compiled again whenever any header one of its sources includes changes, so a batch
# that mixes sources that include an often-edited header with sources that do not recompiles the
# latter for nothing. NL_UNITY_APART_HEADERS names such headers (as included, from src/): the
# sources of a target are sorted by which of them they reach, directly or through other headers
# of ours, and each kind is batched on its own (UNITY_BUILD_MODE GROUP with numbered groups of at
# most NL_UNITY_BATCH_SIZE, in the order of the sources). An edit of LibraryDocument.h, the
# document class the window libraries and their tests use, then recompiles the batches of the
# sources that use it and no others. A target whose sources are all of one kind keeps CMake's own
# batches. The includes are read with a plain scan (quoted includes, looked up beside the file,
# in src/, tests/ and the checkout): one it misses or mistakes only batches a source less well.
# NL_UNITY_APART_BATCH_SIZE (empty: NL_UNITY_BATCH_SIZE) sizes the batches of those includers on
# their own: each batch costs about as much again as the headers and inline code it shares, so
# fewer, larger batches make that rebuild cheaper (at the price of more memory per compile).
#
# NL_DEBUG_INFO: "full" (the build type's own, -g for RelWithDebInfo), "lines" (-g1: function
# names and line tables, enough for backtraces and sanitizer reports; what the test script uses in
# CI) or "none".
#
# NL_TEST_OPTIMIZATION: the optimization of the test programs' own code and of the precompiled
# header they share (empty, the default, keeps the build type's; the test script sets "-O1"). The
# libraries under test keep the build type's optimization; a test program's own code is mostly
# GoogleTest's expansions, which compile in far less time at -O1 and run about as fast.
#
# NL_LINKER: "auto" links with lld when the compiler can use it (Debian's lld, see
# scripts/setup.sh), else with the compiler's default; or "lld", "mold", "default".

option(NL_PRECOMPILED_HEADERS "Precompile the standard library, Qt and GoogleTest headers" ON)
option(NL_UNITY_BUILD "Compile the sources of each target in batches (unity build)" ON)
set(NL_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
set(NL_UNITY_APART_HEADERS "document/LibraryDocument.h" CACHE STRING
    "Often-edited headers (from src/) whose includers are batched apart from the other sources")
set(NL_UNITY_APART_BATCH_SIZE "" CACHE STRING
    "Sources per unity batch of the includers of NL_UNITY_APART_HEADERS (empty: NL_UNITY_BATCH_SIZE)")
option(NL_CLANG_PRECOMPILED_HEADERS "Precompiled headers with Clang too (each target its own)" OFF)
set(NL_DEBUG_INFO "full" CACHE STRING "Debug information: full, lines (-g1) or none")
set_property(CACHE NL_DEBUG_INFO PROPERTY STRINGS full lines none)
set(NL_TEST_OPTIMIZATION "" CACHE STRING "Optimization of the test programs' own code (empty: the build type's)")
set(NL_LINKER "auto" CACHE STRING "Linker: auto (lld when it works), lld, mold or default")
set_property(CACHE NL_LINKER PROPERTY STRINGS auto lld mold default)

if(NL_DEBUG_INFO STREQUAL "lines")
    add_compile_options(-g1)
elseif(NL_DEBUG_INFO STREQUAL "none")
    add_compile_options(-g0)
elseif(NOT NL_DEBUG_INFO STREQUAL "full")
    message(FATAL_ERROR "NL_DEBUG_INFO must be full, lines or none, not '${NL_DEBUG_INFO}'")
endif()

# NL_RELATIVE_PATHS: objects name the sources relative to the checkout (debug information,
# __FILE__), not by the checkout's own path. Together with the compiler cache's base_dir at the
# checkout and hash_dir off (the test script's settings) a checkout elsewhere, such as a new CI
# machine, gets objects from the cache that hold nothing of the other checkout. What the test
# script turns on in CI. (Test programs take the paths they need at run time, nl_test_paths in
# cmake/Nightloom.cmake, so no compile command holds the checkout's path either way.)
option(NL_RELATIVE_PATHS "Name the sources relative to the checkout in the objects" OFF)
if(NL_RELATIVE_PATHS)
    add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")
endif()

include(CheckLinkerFlag)
set(nl_linker "")
if(NL_LINKER STREQUAL "auto")
    check_linker_flag(CXX "-fuse-ld=lld" NL_LINKER_LLD_WORKS)
    if(NL_LINKER_LLD_WORKS)
        set(nl_linker lld)
    endif()
elseif(NL_LINKER STREQUAL "lld" OR NL_LINKER STREQUAL "mold")
    set(nl_linker ${NL_LINKER})
elseif(NOT NL_LINKER STREQUAL "default")
    message(FATAL_ERROR "NL_LINKER must be auto, lld, mold or default, not '${NL_LINKER}'")
endif()
if(nl_linker)
    add_link_options(-fuse-ld=${nl_linker})
endif()

if(NL_PRECOMPILED_HEADERS)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # Lets the compiler cache preprocess a source that includes a precompiled header.
        add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
    elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        # Without its build time inside, the same header precompiles to the same file, which the
        # compiler cache can then match.
        add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
    endif()
endif()

# The targets made in <dir> and below.
function(_nl_targets_below dir out)
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    foreach(sub ${subdirs})
        _nl_targets_below("${sub}" more)
        list(APPEND targets ${more})
    endforeach()
    set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The targets whose usage requirements reach <target>: what it links, and what those pass on.
function(_nl_usage_closure target out)
    set(seen "")
    set(queue ${target})
    while(queue)
        list(POP_FRONT queue t)
        if(NOT TARGET "${t}")
            continue()
        endif()
        get_target_property(aliased "${t}" ALIASED_TARGET)
        if(aliased)
            set(t "${aliased}")
        endif()
        if("${t}" IN_LIST seen)
            continue()
        endif()
        list(APPEND seen "${t}")
        set(links "")
        if(t STREQUAL target)
            get_target_property(links "${t}" LINK_LIBRARIES)
        endif()
        get_target_property(interface "${t}" INTERFACE_LINK_LIBRARIES)
        foreach(link ${links} ${interface})
            # Link-only dependencies (the private ones of static libraries) bring no headers.
            if(link AND NOT link MATCHES "^\\$<")
                list(APPEND queue "${link}")
            endif()
        endforeach()
    endwhile()
    set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The precompiled-header kind of <target>: core, gui or widgets, with "_tests" when it links
# GoogleTest; empty when it does not link QtCore.
function(_nl_header_kind target out)
    _nl_usage_closure(${target} closure)
    set(kind "")
    if("Qt6::Widgets" IN_LIST closure)
        set(kind widgets)
    elseif("Qt6::Gui" IN_LIST closure)
        set(kind gui)
    elseif("Qt6::Core" IN_LIST closure)
        set(kind core)
    endif()
    if(kind AND ("GTest::gtest" IN_LIST closure OR "GTest::GTest" IN_LIST closure))
        string(APPEND kind _tests)
    endif()
    set(${out} "${kind}" PARENT_SCOPE)
endfunction()

# The headers to precompile for <kind>, as <pch/...> found through cmake/ (see
# _nl_use_header_folder): the generated header that includes them then holds no path of the
# checkout, so the compiler cache matches it directly from a checkout at another path.
function(_nl_headers_of_kind kind out)
    string(REPLACE "_tests" "" qt "${kind}")
    if(qt STREQUAL "widgets")
        set(headers "<pch/Widgets.h$<ANGLE-R>")
    elseif(qt STREQUAL "gui")
        set(headers "<pch/Gui.h$<ANGLE-R>")
    else()
        set(headers "<pch/Core.h$<ANGLE-R>")
    endif()
    if(kind MATCHES "_tests$")
        list(APPEND headers "<pch/Tests.h$<ANGLE-R>")
    endif()
    set(${out} ${headers} PARENT_SCOPE)
endfunction()

# The folder of cmake/pch/, for the precompiled header's own includes (and for the plain header
# a compiler reads instead when it cannot use the precompiled one).
function(_nl_use_header_folder target)
    target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake")
endfunction()

# The target holding the shared precompiled header of <kind> (GCC only), made on first use.
function(_nl_header_holder kind out)
    set(holder nl_pch_${kind})
    if(NOT TARGET ${holder})
        set(source "${PROJECT_BINARY_DIR}/pch/${holder}.cpp")
        if(NOT EXISTS "${source}")
            file(WRITE "${source}" "// Only makes the precompiled header that the targets of its kind share.\n")
        endif()
        add_library(${holder} OBJECT "${source}")
        string(REPLACE "_tests" "" qt "${kind}")
        if(qt STREQUAL "widgets")
            target_link_libraries(${holder} PRIVATE Qt6::Widgets)
        elseif(qt STREQUAL "gui")
            target_link_libraries(${holder} PRIVATE Qt6::Gui)
        else()
            target_link_libraries(${holder} PRIVATE Qt6::Core)
        endif()
        if(kind MATCHES "_tests$")
            target_link_libraries(${holder} PRIVATE GTest::gtest GTest::gmock)
            if(NL_TEST_OPTIMIZATION)
                target_compile_options(${holder} PRIVATE ${NL_TEST_OPTIMIZATION})
            endif()
        endif()
        _nl_headers_of_kind(${kind} headers)
        _nl_use_header_folder(${holder})
        target_precompile_headers(${holder} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${headers}>")
    endif()
    set(${out} ${holder} PARENT_SCOPE)
endfunction()

# The headers of NL_UNITY_APART_HEADERS that <file> reaches through its quoted includes, in the
# order of that list (remembered per file for the whole configure run).
function(_nl_apart_headers_reached file out)
    get_property(known GLOBAL PROPERTY "_nl_apart:${file}" SET)
    if(known)
        get_property(reached GLOBAL PROPERTY "_nl_apart:${file}")
        set(${out} "${reached}" PARENT_SCOPE)
        return()
    endif()
    # Nothing while it is being read: an include cycle ends here.
    set_property(GLOBAL PROPERTY "_nl_apart:${file}" "")
    set(reached "")
    foreach(header ${NL_UNITY_APART_HEADERS})
        if(file STREQUAL "${PROJECT_SOURCE_DIR}/src/${header}")
            list(APPEND reached "${header}")
        endif()
    endforeach()
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    get_filename_component(here "${file}" DIRECTORY)
    foreach(line ${lines})
        if(NOT line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
            continue()
        endif()
        set(name "${CMAKE_MATCH_1}")
        foreach(base "${here}" "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}")
            if(EXISTS "${base}/${name}" AND NOT IS_DIRECTORY "${base}/${name}")
                get_filename_component(included "${base}/${name}" ABSOLUTE)
                _nl_apart_headers_reached("${included}" more)
                list(APPEND reached ${more})
                break()
            endif()
        endforeach()
    endforeach()
    set(ordered "")
    foreach(header ${NL_UNITY_APART_HEADERS})
        if("${header}" IN_LIST reached)
            list(APPEND ordered "${header}")
        endif()
    endforeach()
    set_property(GLOBAL PROPERTY "_nl_apart:${file}" "${ordered}")
    set(${out} "${ordered}" PARENT_SCOPE)
endfunction()

# Batches the C++ <sources> of <target> by the often-edited headers they reach (see the unity
# build notes above); leaves CMake's own batches when they all reach the same ones.
function(_nl_unity_groups target sources)
    if(NOT NL_UNITY_APART_HEADERS)
        return()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    set(kinds "")
    foreach(source ${sources})
        # The sources CMake compiles on their own whatever their group.
        set(alone OFF)
        foreach(property SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                         INCLUDE_DIRECTORIES)
            get_source_file_property(value "${source}" TARGET_DIRECTORY ${target} ${property})
            if(value)
                set(alone ON)
            endif()
        endforeach()
        if(alone)
            continue()
        endif()
        get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${dir}")
        set(reached "")
        if(EXISTS "${path}")
            _nl_apart_headers_reached("${path}" reached)
        endif()
        string(MAKE_C_IDENTIFIER "kind_${reached}" kind)
        if(NOT kind IN_LIST kinds)
            list(APPEND kinds ${kind})
            set(${kind} "")
        endif()
        list(APPEND ${kind} "${source}")
    endforeach()
    list(LENGTH kinds kind_count)
    if(kind_count LESS 2)
        return()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
    set(group 0)
    foreach(kind ${kinds})
        set(size ${NL_UNITY_BATCH_SIZE})
        if(NOT kind STREQUAL "kind_" AND NL_UNITY_APART_BATCH_SIZE)
            set(size ${NL_UNITY_APART_BATCH_SIZE})
        endif()
        set(in_group 0)
        foreach(source ${${kind}})
            if(in_group EQUAL size)
                math(EXPR group "${group} + 1")
                set(in_group 0)
            endif()
            set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
            math(EXPR in_group "${in_group} + 1")
        endforeach()
        math(EXPR group "${group} + 1")
    endforeach()
endfunction()

function(nl_speed_up_targets)
    _nl_targets_below("${PROJECT_SOURCE_DIR}" targets)
    foreach(target ${targets})
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
            continue()
        endif()
        get_target_property(sources ${target} SOURCES)
        set(cxx_sources "")
        foreach(source ${sources})
            if(source MATCHES "\\.(cpp|cc|cxx)$")
                list(APPEND cxx_sources "${source}")
            endif()
        endforeach()
        list(LENGTH cxx_sources count)
        if(count EQUAL 0)
            continue()
        endif()

        if(NL_UNITY_BUILD AND count GREATER 1)
            set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${NL_UNITY_BATCH_SIZE})
            _nl_unity_groups(${target} "${cxx_sources}")
        endif()

        if(NL_TEST_OPTIMIZATION)
            _nl_usage_closure(${target} closure)
            if("GTest::gtest" IN_LIST closure OR "GTest::GTest" IN_LIST closure)
                # Set on the target, so the shared precompiled header of the test programs (whose
                # holder links GoogleTest too) is made with the same flag as its users.
                target_compile_options(${target} PRIVATE ${NL_TEST_OPTIMIZATION})
            endif()
        endif()

        if(NOT NL_PRECOMPILED_HEADERS OR target MATCHES "^nl_pch_")
            continue()
        endif()
        _nl_header_kind(${target} kind)
        if(NOT kind)
            continue()
        endif()
        # Sources with flags of their own do not match the header's flags.
        foreach(source ${cxx_sources})
            get_source_file_property(options "${source}" TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
            get_source_file_property(flags "${source}" TARGET_DIRECTORY ${target} COMPILE_FLAGS)
            if(options OR flags)
                set_source_files_properties("${source}" TARGET_DIRECTORY ${target}
                                            PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
            endif()
        endforeach()
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
            _nl_header_holder(${kind} holder)
            _nl_use_header_folder(${target})
            target_precompile_headers(${target} REUSE_FROM ${holder})
        elseif(count GREATER 2 AND NL_CLANG_PRECOMPILED_HEADERS)
            _nl_headers_of_kind(${kind} headers)
            _nl_use_header_folder(${target})
            target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${headers}>")
        endif()
    endforeach()
endfunction()

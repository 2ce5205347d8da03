# Start of the nightloom program to its first window, beside a bare Qt program showing one window.
if(TARGET nightloom AND TARGET nl_librarytool)
    find_package(Qt6 REQUIRED COMPONENTS Widgets)
    add_executable(bench_app_start_bare app_start_bare.cpp)
    target_link_libraries(bench_app_start_bare PRIVATE Qt6::Widgets)
    nl_add_benchmark(app_start LIBS nl::librarytool nl::model nl::platform_graph Qt6::Core)
    target_compile_definitions(bench_app_start PRIVATE NL_NIGHTLOOM_PROGRAM="$<TARGET_FILE:nightloom>"
                               NL_BARE_PROGRAM="$<TARGET_FILE:bench_app_start_bare>")
    add_dependencies(bench_app_start nightloom bench_app_start_bare)
endif()

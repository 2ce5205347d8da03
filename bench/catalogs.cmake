nl_add_benchmark(catalogs LIBS nl::catalogs Qt6::Core)
target_compile_definitions(bench_catalogs PRIVATE NL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

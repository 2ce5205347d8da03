nl_add_benchmark(ephemerides LIBS nl::catalogs Qt6::Core)
target_compile_definitions(bench_ephemerides PRIVATE NL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                     NL_CATALOG_DATA_DIR="${CMAKE_BINARY_DIR}/Catalogs")

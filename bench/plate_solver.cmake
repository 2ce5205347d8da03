nl_add_benchmark(plate_solver LIBS nl::astrometry nl::skygen)
target_compile_definitions(bench_plate_solver PRIVATE NL_CATALOG_DATA_DIR="${CMAKE_BINARY_DIR}/Catalogs")

nl_add_benchmark(plate_solution LIBS nl::model nl::astrometry nl::catalogs Qt6::Core)
target_include_directories(bench_plate_solution PRIVATE "${PROJECT_SOURCE_DIR}/tests")
target_compile_definitions(bench_plate_solution PRIVATE NL_CATALOG_DATA_DIR="${CMAKE_BINARY_DIR}/Catalogs")

nl_add_benchmark(catalog_queries LIBS nl::catalogs nl::kcatwriter Qt6::Core)
target_include_directories(bench_catalog_queries PRIVATE "${PROJECT_SOURCE_DIR}/tests")

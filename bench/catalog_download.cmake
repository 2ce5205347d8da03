nl_add_benchmark(catalog_download LIBS nl::catalogs Qt6::Core Qt6::Network PkgConfig::LIBZIP)
target_sources(bench_catalog_download PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/LoopbackHTTPServer.cpp)
target_include_directories(bench_catalog_download PRIVATE ${PROJECT_SOURCE_DIR}/tests)

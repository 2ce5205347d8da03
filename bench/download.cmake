nl_add_benchmark(download LIBS nl::document Qt6::Core Qt6::Network)
target_sources(bench_download PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/LoopbackHTTPServer.cpp)
target_include_directories(bench_download PRIVATE ${PROJECT_SOURCE_DIR}/tests)

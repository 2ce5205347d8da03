nl_add_benchmark(archive_search LIBS nl::archive_ui nl::archive nl::model Qt6::Gui Qt6::Network)
target_sources(bench_archive_search PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/LoopbackHTTPServer.cpp)
target_include_directories(bench_archive_search PRIVATE ${PROJECT_SOURCE_DIR}/tests)

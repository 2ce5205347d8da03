nl_add_benchmark(import_service LIBS nl::document nl::model nl::image nl::skygen Qt6::Core)
target_include_directories(bench_import_service PRIVATE "${PROJECT_SOURCE_DIR}/tests")

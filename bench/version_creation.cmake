nl_add_benchmark(version_creation LIBS nl::model nl::analysis nl::image nl::skygen Qt6::Core)
target_include_directories(bench_version_creation PRIVATE "${PROJECT_SOURCE_DIR}/tests")

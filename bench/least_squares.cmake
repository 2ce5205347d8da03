nl_add_benchmark(least_squares LIBS nl::analysis)
target_compile_definitions(bench_least_squares PRIVATE
    NL_LEAST_SQUARES_PEER="${PROJECT_SOURCE_DIR}/tests/analysis/peers/least_squares_peer.py")

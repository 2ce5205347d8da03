nl_add_benchmark(stars LIBS nl::analysis nl::skygen)

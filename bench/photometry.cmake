nl_add_benchmark(photometry LIBS nl::analysis nl::compute nl::image nl::skygen)

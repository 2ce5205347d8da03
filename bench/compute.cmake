nl_add_benchmark(compute LIBS nl::compute)

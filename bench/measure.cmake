nl_add_benchmark(measure LIBS nl::measure nl::compute)

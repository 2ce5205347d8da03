nl_add_benchmark(geometry LIBS nl::analysis)

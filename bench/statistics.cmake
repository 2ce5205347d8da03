nl_add_benchmark(statistics LIBS nl::analysis)

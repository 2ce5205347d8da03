nl_add_benchmark(dispatch LIBS nl::platform)

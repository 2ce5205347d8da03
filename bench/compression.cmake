nl_add_benchmark(compression LIBS nl::image Qt6::Core)

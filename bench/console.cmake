nl_add_benchmark(console LIBS nl::foundation Qt6::Core)

nl_add_benchmark(digest LIBS nl::foundation Qt6::Core)

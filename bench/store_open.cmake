nl_add_benchmark(store_open LIBS nl::platform_graph)

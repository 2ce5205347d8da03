nl_add_benchmark(lru_cache LIBS nl::foundation)

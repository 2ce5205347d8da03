nl_add_benchmark(variant_property LIBS nl::foundation)

nl_add_benchmark(library_store LIBS nl::document)

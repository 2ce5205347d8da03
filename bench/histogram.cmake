nl_add_benchmark(histogram LIBS nl::image)

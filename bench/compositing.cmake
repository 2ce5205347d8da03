nl_add_benchmark(compositing LIBS nl::image)

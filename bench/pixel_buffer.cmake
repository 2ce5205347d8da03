nl_add_benchmark(pixel_buffer LIBS nl::image)

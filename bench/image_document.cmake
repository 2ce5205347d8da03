nl_add_benchmark(image_document LIBS nl::image nl::analysis)

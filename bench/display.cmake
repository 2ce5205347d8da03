nl_add_benchmark(display LIBS nl::compute nl::skygen Qt6::Gui)

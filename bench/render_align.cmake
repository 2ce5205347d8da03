nl_add_benchmark(render_align LIBS nl::render nl::compute nl::image nl::skygen Qt6::Core)

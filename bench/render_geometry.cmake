nl_add_benchmark(render_geometry LIBS nl::render nl::image nl::compute nl::platform Qt6::Core)

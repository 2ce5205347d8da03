nl_add_benchmark(render_background LIBS nl::render nl::image nl::compute nl::platform_device Qt6::Core)

nl_add_benchmark(render_options LIBS nl::render nl::platform Qt6::Core)

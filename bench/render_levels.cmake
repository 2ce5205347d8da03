nl_add_benchmark(render_levels LIBS nl::render nl::image Qt6::Core)

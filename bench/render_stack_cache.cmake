nl_add_benchmark(render_stack_cache LIBS nl::image Qt6::Core)

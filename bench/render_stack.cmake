nl_add_benchmark(render_stack LIBS nl::render nl::model nl::image Qt6::Core)

nl_add_benchmark(render_stack LIBS nl::render nl::model nl::image nl::foundation Qt6::Core)

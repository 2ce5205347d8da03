nl_add_benchmark(render_engine LIBS nl::render nl::model nl::image Qt6::Core)

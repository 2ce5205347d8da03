nl_add_benchmark(render_chain LIBS nl::render nl::model nl::image nl::compute Qt6::Core)

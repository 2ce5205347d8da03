nl_add_benchmark(render_steps LIBS nl::render nl::model nl::image nl::compute nl::platform PkgConfig::CFITSIO Qt6::Core)

nl_add_benchmark(render_chain LIBS nl::render nl::model nl::image nl::compute PkgConfig::CFITSIO Qt6::Core)

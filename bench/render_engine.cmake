nl_add_benchmark(render_engine LIBS nl::render nl::model nl::image PkgConfig::CFITSIO Qt6::Core)

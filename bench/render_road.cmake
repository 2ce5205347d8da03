nl_add_benchmark(render_road LIBS nl::render nl::model nl::image nl::compute nl::foundation nl::platform nl::platform_device PkgConfig::CFITSIO Qt6::Core)

nl_add_benchmark(render_previews LIBS nl::render nl::compute nl::model nl::image PkgConfig::CFITSIO Qt6::Gui)

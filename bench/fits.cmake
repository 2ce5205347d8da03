nl_add_benchmark(fits LIBS nl::image PkgConfig::CFITSIO)

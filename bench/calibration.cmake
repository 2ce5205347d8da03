nl_add_benchmark(calibration LIBS nl::compute nl::image PkgConfig::CFITSIO)
